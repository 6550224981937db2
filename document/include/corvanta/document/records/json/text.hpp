// How the records of records/text.hpp read and write JSON: their descriptions for the
// mapping and the codecs built from them. Only sources that read or write those records as JSON
// include it.
#pragma once

#include "corvanta/document/records/json/color.hpp"
#include "corvanta/document/records/json/paint.hpp"
#include "corvanta/document/records/text.hpp"
#include "corvanta/json/mapping.hpp"

namespace corvanta::doc::detail {

// Reads a type from buffered content on every road: a JSON value is copied into content, document
// text is buffered first (errors then point at the end of the buffered value).
template <class T, class Impl>
struct ContentFirstCodec {
    // Impl is the derived codec and must supply read(const Content&, Ctx), which does the real
    // decoding. The call is resolved at compile time and starts from an empty Ctx, because no
    // outer value is being read.
    static json::Res<T> read(const json::Value& v) {
        return Impl::read(json::Content::from_value(v), json::Ctx{});
    }
    static json::Res<T> read(json::TextReader& r) {
        // Tested before parsing so that empty input is reported as a missing value.
        if (r.peek_ws() == -1) return Err{r.peek_error("EOF while parsing a value")};
        json::Content c = CV_TRY(r.parse_content());
        auto res = Impl::read(c, json::Ctx{});
        // Impl saw only the buffered content, not the reader, so its error still has to go through
        // fix() here. Errors from parse_content come from the reader itself and are passed up by
        // CV_TRY unchanged.
        if (!res.ok()) return Err{r.fix(std::move(res).error())};
        return res;
    }
};

// A described record read from buffered content on every road.
template <class T>
struct BufferedRecordCodec : ContentFirstCodec<T, BufferedRecordCodec<T>> {
    using Ops = json::RecordCodec<T>;
    using ContentFirstCodec<T, BufferedRecordCodec<T>>::read;
    // The overload that the base calls back into. Declaring it hides the inherited read overloads,
    // and the using declaration above makes them visible again.
    static json::Res<T> read(const json::Content& c, json::Ctx ctx) { return Ops::read(c, ctx); }
    template <class W>
    static void write(const T& v, W& w) {
        Ops::write(v, w);
    }
};

// The adjacently tagged form {"unit": name, "value": number} of LineHeight and LetterSpacing.
struct SpacingForm {
    std::string_view type_name;     // "LineHeight"
    // Borrowed, not copied: the array must hold count entries and outlive the call to
    // read_spacing.
    const std::string_view* names;  // JSON names in variant order
    size_t count;                   // number of variants
    // True suits LineHeight, whose writer leaves out the number for "auto". LetterSpacing has no
    // such unit, and its variant 0 is "pixels", which needs its number.
    bool first_is_auto;             // variant 0 carries no number
};
// Reads the variant index and number from buffered content.
json::Res<std::pair<size_t, double>> read_spacing(const json::Content& c, json::Ctx ctx,
                                                  const SpacingForm& form);

}  // namespace corvanta::doc::detail

namespace corvanta::json {

// A text position: a JSON integer from 0 to 2^64-1, named "usize" in errors.
template <>
struct Codec<doc::TextIndex> {
    static constexpr std::string_view name = "usize";
    // Shared by the three readers below. Only the argument that matches kind is looked at; callers
    // pass 0 for the others. U64 is accepted over its whole range. I64 is refused whatever its
    // sign, so non-negative integers must arrive as U64; -1 gives an invalid value error. The last
    // line treats whatever remains as floating, so callers must turn away non-numbers first, and a
    // whole number held as F64 is refused too.
    static Res<doc::TextIndex> from(Kind kind, uint64_t u, int64_t i, double f) {
        if (kind == Kind::U64) return doc::TextIndex{u};
        if (kind == Kind::I64) return Err{invalid_value(found::integer(i), name)};
        return Err{invalid_type(found::floating(f), name)};
    }
    static Res<doc::TextIndex> read(const Value& v) {
        if (!v.is_number()) return Err{invalid_type(describe(v), name)};
        Kind k = v.kind();
        // Each accessor is called only when the value has that kind; the zeros are fillers that
        // from() ignores.
        return from(k, k == Kind::U64 ? v.as_u64() : 0, k == Kind::I64 ? v.as_i64() : 0,
                    k == Kind::F64 ? v.as_f64() : 0);
    }
    static Res<doc::TextIndex> read(const Content& c, Ctx) {
        Kind k = c.kind();
        // Content is checked against the three number kinds before from() is called, which would
        // otherwise report a string or an object as a floating number.
        if (k != Kind::U64 && k != Kind::I64 && k != Kind::F64) return Err{invalid_type(describe(c), name)};
        return from(k, k == Kind::U64 ? c.as_u64() : 0, k == Kind::I64 ? c.as_i64() : 0,
                    k == Kind::F64 ? c.as_f64() : 0);
    }
    static Res<doc::TextIndex> read(TextReader& r) {
        int c = r.peek_ws();
        if (c == -1) return Err{eof_value(r)};
        // A minus sign is let in although no negative index is valid: -3 is then parsed as a
        // number and gets the error for a bad value, not the one for a wrong type.
        if (c == '-' || (c >= '0' && c <= '9')) {
            Number n = CV_TRY(r.parse_number());
            auto res = from(n.kind, n.kind == Kind::U64 ? n.u : 0, n.kind == Kind::I64 ? n.i : 0,
                            n.kind == Kind::F64 ? n.f : 0);
            // from() knows nothing of the reader, so its error passes through fix() after the
            // number has been consumed.
            if (!res.ok()) return Err{r.fix(std::move(res).error())};
            return res;
        }
        return Err{r.invalid_type(name)};
    }
    template <class W>
    static void write(doc::TextIndex v, W& w) {
        w.u64(v);
    }
};

template <>
struct Describe<doc::TextAlignH> {
    static constexpr auto desc =
        unit_enum<doc::TextAlignH>("TextAlignH", "left", "center", "right", "justified");
};
template <>
struct Describe<doc::TextAlignV> {
    static constexpr auto desc = unit_enum<doc::TextAlignV>("TextAlignV", "top", "middle", "bottom");
};
template <>
struct Describe<doc::AutoResize> {
    // Matched to the enumerators by position, counting from 0: "none" is index 2 here, not 0 as in
    // LeadingTrim or Decoration.
    static constexpr auto desc =
        unit_enum<doc::AutoResize>("AutoResize", "widthAndHeight", "height", "none", "truncate");
};
template <>
struct Describe<doc::LeadingTrim> {
    static constexpr auto desc = unit_enum<doc::LeadingTrim>("LeadingTrim", "none", "capHeight");
};
template <>
struct Describe<doc::Decoration> {
    static constexpr auto desc =
        unit_enum<doc::Decoration>("Decoration", "none", "underline", "strikethrough");
};
template <>
struct Describe<doc::DecorationStyle> {
    static constexpr auto desc =
        unit_enum<doc::DecorationStyle>("DecorationStyle", "solid", "dotted", "wavy");
};
template <>
struct Describe<doc::TextCase> {
    static constexpr auto desc =
        unit_enum<doc::TextCase>("TextCase", "original", "upper", "lower", "title", "smallCaps");
};
template <>
struct Describe<doc::ListKind> {
    static constexpr auto desc = unit_enum<doc::ListKind>("ListKind", "none", "bulleted", "numbered");
};

template <>
struct Codec<doc::LineHeight> : doc::detail::ContentFirstCodec<doc::LineHeight, Codec<doc::LineHeight>> {
    using ContentFirstCodec::read;
    // Called by both inherited readers, so a change in the accepted form made here applies to JSON
    // values, document text and buffered content alike.
    static Res<doc::LineHeight> read(const Content& c, Ctx ctx);
    template <class W>
    static void write(const doc::LineHeight& v, W& w) {
        static constexpr std::string_view names[] = {"auto", "pixels", "percent"};
        w.begin_object();
        w.key("unit");
        // The unit's number is the index into names, so the table must follow the order of the
        // Unit enumerators and cover them all. A new unit needs a new name here, or the lookup
        // runs past the end.
        w.string(names[static_cast<size_t>(v.unit)]);
        // An auto line height is written as {"unit":"auto"} alone, so a number still held in
        // v.value is not kept. Other units write both keys, as in {"unit":"percent","value":120}.
        if (v.unit != doc::LineHeight::Unit::Auto) {
            w.key("value");
            w.f64(v.value);
        }
        w.end_object();
    }
};

template <>
struct Codec<doc::LetterSpacing>
    : doc::detail::ContentFirstCodec<doc::LetterSpacing, Codec<doc::LetterSpacing>> {
    using ContentFirstCodec::read;
    static Res<doc::LetterSpacing> read(const Content& c, Ctx ctx);
    template <class W>
    static void write(const doc::LetterSpacing& v, W& w) {
        // Not interchangeable with LineHeight's table: without "auto", "pixels" is index 0 here
        // but 1 there.
        static constexpr std::string_view names[] = {"pixels", "percent"};
        w.begin_object();
        w.key("unit");
        w.string(names[static_cast<size_t>(v.unit)]);
        // Written for both units, zero included, since neither unit makes the number meaningless.
        w.key("value");
        w.f64(v.value);
        w.end_object();
    }
};

template <>
struct Describe<doc::DecorationLook> {
    // "color" is the one field here without def().
    static constexpr auto desc = record<doc::DecorationLook>(
        "DecorationLook", field("style", &doc::DecorationLook::style).def(),
        field("thickness", &doc::DecorationLook::thickness).def(),
        field("offset", &doc::DecorationLook::offset).def(),
        field("skip_ink", &doc::DecorationLook::skip_ink).def(), field("color", &doc::DecorationLook::color));
};
CV_JSON_CODEC_ONCE(doc::DecorationLook);

template <>
struct Describe<doc::TextStyle> {
    using S = doc::TextStyle;
    // The JSON key "case" maps to text_case because case is a C++ keyword and cannot name a
    // member. Keys are separate strings, so renaming a member leaves stored documents readable,
    // while changing a key does not.
    static constexpr auto desc = record<S>(
        "TextStyle", field("font_family", &S::font_family).def(), field("font_style", &S::font_style).def(),
        field("font_size", &S::font_size).def(), field("line_height", &S::line_height).def(),
        field("letter_spacing", &S::letter_spacing).def(), field("decoration", &S::decoration).def(),
        field("decoration_look", &S::decoration_look).skip_if(is_none), field("case", &S::text_case).def(),
        field("fills", &S::fills), field("link", &S::link),
        field("variations", &S::variations).def().skip_if(is_empty),
        field("style_id", &S::style_id).skip_if(is_none));
};
// Must follow the LineHeight and LetterSpacing codecs above, which have to be declared before a
// codec that uses them is instantiated.
CV_JSON_CODEC_ONCE(doc::TextStyle);

template <>
struct Describe<doc::StyleRun> {
    static constexpr auto desc =
        record<doc::StyleRun>("StyleRun", field("start", &doc::StyleRun::start),
                              field("end", &doc::StyleRun::end), field("style", &doc::StyleRun::style));
};
CV_JSON_CODEC_ONCE(doc::StyleRun);

template <>
struct Describe<doc::ParaList> {
    // Only start_offset is left out at its default; list and indent are written even then.
    static constexpr auto desc = record<doc::ParaList>(
        "ParaList", field("list", &doc::ParaList::list).def(), field("indent", &doc::ParaList::indent).def(),
        field("start_offset", &doc::ParaList::start_offset).def().skip_if(is_value_default));
};
CV_JSON_CODEC_ONCE(doc::ParaList);

template <>
struct Describe<doc::SavedBreaks> {
    static constexpr auto desc = record<doc::SavedBreaks>(
        "SavedBreaks", field("starts", &doc::SavedBreaks::starts).def(),
        field("width", &doc::SavedBreaks::width).def(), field("for_text", &doc::SavedBreaks::for_text).def());
};
CV_JSON_CODEC_ONCE(doc::SavedBreaks);

template <>
struct Describe<doc::TextPath> {
    // The value that skip_if leaves out must be the one def() restores, or flip would change on a
    // round trip.
    static constexpr auto desc = record<doc::TextPath>(
        "TextPath", field("d", &doc::TextPath::d).def(), field("start", &doc::TextPath::start).def(),
        field("flip", &doc::TextPath::flip).def().skip_if(is_value_default));
};
CV_JSON_CODEC_ONCE(doc::TextPath);

template <>
struct Describe<doc::TextData> {
    using D = doc::TextData;
    // Characters and style are written even when they hold defaults; the other fields are left out
    // when empty, unset or at their default, which keeps plain text short. A new field needs def()
    // as well, unless it is optional like path and saved_breaks, so that text written without it
    // can still be read.
    static constexpr auto desc = record<D>(
        "TextData", field("characters", &D::characters).def(), field("style", &D::style).def(),
        field("runs", &D::runs).def().skip_if(is_empty),
        field("auto_resize", &D::auto_resize).def().skip_if(is_value_default),
        field("align_h", &D::align_h).def().skip_if(is_value_default),
        field("align_v", &D::align_v).def().skip_if(is_value_default),
        field("paragraph_spacing", &D::paragraph_spacing).def().skip_if(is_value_default),
        field("paragraph_indent", &D::paragraph_indent).def().skip_if(is_value_default),
        field("list", &D::list).def().skip_if(is_value_default),
        field("paragraphs", &D::paragraphs).def().skip_if(is_empty),
        field("list_spacing", &D::list_spacing).def().skip_if(is_value_default),
        field("hanging_punctuation", &D::hanging_punctuation).def().skip_if(is_value_default),
        field("hanging_list", &D::hanging_list).def().skip_if(is_value_default),
        field("leading_trim", &D::leading_trim).def().skip_if(is_value_default),
        field("max_lines", &D::max_lines).def().skip_if(is_value_default),
        field("features", &D::features).def().skip_if(is_empty), field("path", &D::path).skip_if(is_none),
        field("saved_breaks", &D::saved_breaks).skip_if(is_none));
};
CV_JSON_CODEC_ONCE(doc::TextData);

}  // namespace corvanta::json
