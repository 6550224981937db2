// A text layer's content and formatting: its characters, its base text style, style runs, paragraph
// lists, saved line breaks and text path, and their JSON form.
//
// Every record here is reached only inside a value that its holder has already taken in whole (a text
// layer's node kind, a style's kind), so each is read from buffered content on every road: from a JSON
// value or from document text the input is first buffered, then read by the same content reader. Unit
// enums therefore accept {"name": {}} as well as {"name": null}, and an array longer than a record is
// "invalid length {n}, expected {N} elements in sequence" on every road.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "corvanta/document/records/color.hpp"
#include "corvanta/document/records/paint.hpp"
#include "corvanta/json/mapping.hpp"

namespace corvanta::doc {

// ---------------------------------------------------------------- line height and letter spacing

// A line height: automatic, or a number of pixels or a percentage. Also the thickness and offset of a
// decoration line.
struct LineHeight {
    enum class Unit : uint8_t { Auto, Pixels, Percent };
    Unit unit = Unit::Auto;
    double value = 0;  // 0 for Auto

    static LineHeight automatic() { return {}; }
    static LineHeight pixels(double v) { return {Unit::Pixels, v}; }
    static LineHeight percent(double v) { return {Unit::Percent, v}; }
    bool operator==(const LineHeight&) const = default;
};

// Letter spacing: a number of pixels or a percentage; the default is 0 percent.
struct LetterSpacing {
    enum class Unit : uint8_t { Pixels, Percent };
    Unit unit = Unit::Percent;
    double value = 0;

    static LetterSpacing pixels(double v) { return {Unit::Pixels, v}; }
    static LetterSpacing percent(double v) { return {Unit::Percent, v}; }
    bool operator==(const LetterSpacing&) const = default;
};

// ---------------------------------------------------------------- enumerations

enum class TextAlignH : uint8_t { Left, Center, Right, Justified };
enum class TextAlignV : uint8_t { Top, Middle, Bottom };
enum class AutoResize : uint8_t { WidthAndHeight, Height, None, Truncate };
enum class LeadingTrim : uint8_t { None, CapHeight };
enum class Decoration : uint8_t { None, Underline, Strikethrough };
enum class DecorationStyle : uint8_t { Solid, Dotted, Wavy };
enum class TextCase : uint8_t { Original, Upper, Lower, Title, SmallCaps };
enum class ListKind : uint8_t { None, Bulleted, Numbered };

// ---------------------------------------------------------------- text style

// The look of an underline or strikethrough.
struct DecorationLook {
    DecorationStyle style = DecorationStyle::Solid;
    LineHeight thickness;
    LineHeight offset;
    bool skip_ink = false;
    std::optional<Color> color;
    bool operator==(const DecorationLook&) const = default;
};

inline std::string default_font_family() {
    return "Inter";
}
inline std::string default_font_style() {
    return "Regular";
}
inline double default_font_size() {
    return 12.0;
}

// Character formatting: the base style of a text layer, the style of a run, a shared text style.
struct TextStyle {
    std::string font_family = default_font_family();
    std::string font_style = default_font_style();
    double font_size = default_font_size();
    LineHeight line_height;
    LetterSpacing letter_spacing;
    Decoration decoration = Decoration::None;
    std::optional<DecorationLook> decoration_look;
    TextCase text_case = TextCase::Original;
    // None and an empty list are different values.
    std::optional<std::vector<Paint>> fills;
    std::optional<std::string> link;
    std::map<std::string, double> variations;
    std::optional<std::string> style_id;
    bool operator==(const TextStyle&) const = default;
};

// ---------------------------------------------------------------- runs, paragraphs, breaks, paths

// A position in a text: an unsigned integer of the machine's word size, 64 bits wide, which read
// errors name "usize". It is a type apart from `uint64_t` (same width) only so that its codec can say so.
using TextIndex = unsigned long long;
static_assert(sizeof(TextIndex) == sizeof(uint64_t) && !std::is_same_v<TextIndex, uint64_t>,
              "a text position needs a 64-bit type of its own");

// A style over the stretch of text from `start` to `end`. Positions are not checked against the text
// or against each other.
struct StyleRun {
    TextIndex start = 0;
    TextIndex end = 0;
    TextStyle style;
    bool operator==(const StyleRun&) const = default;
};

// One paragraph's list formatting.
struct ParaList {
    ListKind list = ListKind::None;
    uint8_t indent = 0;
    uint32_t start_offset = 0;
    bool operator==(const ParaList&) const = default;
};

// Line breaks saved with the text: where lines start, the width they were made for, and a number that
// ties them to the text they were made for.
struct SavedBreaks {
    std::vector<TextIndex> starts;
    double width = 0;
    uint64_t for_text = 0;
    bool operator==(const SavedBreaks&) const = default;
};

// The path a text is set along; the path data is kept as given.
struct TextPath {
    std::string d;
    double start = 0;
    bool flip = false;
    bool operator==(const TextPath&) const = default;
};

// ---------------------------------------------------------------- text data

// The payload of a text layer. Nothing ties runs, paragraphs, breaks or the line limit to the
// characters: every value is stored as given.
struct TextData {
    std::string characters;
    TextStyle style;
    std::vector<StyleRun> runs;
    AutoResize auto_resize = AutoResize::WidthAndHeight;
    TextAlignH align_h = TextAlignH::Left;
    TextAlignV align_v = TextAlignV::Top;
    double paragraph_spacing = 0;
    double paragraph_indent = 0;
    ListKind list = ListKind::None;
    std::vector<ParaList> paragraphs;
    double list_spacing = 0;
    bool hanging_punctuation = false;
    bool hanging_list = false;
    LeadingTrim leading_trim = LeadingTrim::None;
    uint32_t max_lines = 0;
    std::map<std::string, bool> features;
    std::optional<TextPath> path;
    std::optional<SavedBreaks> saved_breaks;
    bool operator==(const TextData&) const = default;
};

// ---------------------------------------------------------------- JSON support

namespace detail {

// Reads a type from buffered content on every road: a JSON value is copied into content, document
// text is buffered first (errors then point at the end of the buffered value).
template <class T, class Impl>
struct ContentFirstCodec {
    static json::Res<T> read(const json::Value& v) {
        return Impl::read(json::Content::from_value(v), json::Ctx{});
    }
    static json::Res<T> read(json::TextReader& r) {
        if (r.peek_ws() == -1) return Err{r.peek_error("EOF while parsing a value")};
        json::Content c = CV_TRY(r.parse_content());
        auto res = Impl::read(c, json::Ctx{});
        if (!res.ok()) return Err{r.fix(std::move(res).error())};
        return res;
    }
};

// A described record read from buffered content on every road.
template <class T>
struct BufferedRecordCodec : ContentFirstCodec<T, BufferedRecordCodec<T>> {
    using Ops = json::RecordCodec<T>;
    using ContentFirstCodec<T, BufferedRecordCodec<T>>::read;
    static json::Res<T> read(const json::Content& c, json::Ctx ctx) { return Ops::read(c, ctx); }
    template <class W>
    static void write(const T& v, W& w) {
        Ops::write(v, w);
    }
};

// The adjacently tagged form {"unit": name, "value": number} of LineHeight and LetterSpacing.
struct SpacingForm {
    std::string_view type_name;     // "LineHeight"
    const std::string_view* names;  // JSON names in variant order
    size_t count;                   // number of variants
    bool first_is_auto;             // variant 0 carries no number
};
// Reads the variant index and number from buffered content.
json::Res<std::pair<size_t, double>> read_spacing(const json::Content& c, json::Ctx ctx,
                                                  const SpacingForm& form);

}  // namespace detail

}  // namespace corvanta::doc

namespace corvanta::json {

// A text position: a JSON integer from 0 to 2^64-1, named "usize" in errors.
template <>
struct Codec<doc::TextIndex> {
    static constexpr std::string_view name = "usize";
    static Res<doc::TextIndex> from(Kind kind, uint64_t u, int64_t i, double f) {
        if (kind == Kind::U64) return doc::TextIndex{u};
        if (kind == Kind::I64) return Err{invalid_value(found::integer(i), name)};
        return Err{invalid_type(found::floating(f), name)};
    }
    static Res<doc::TextIndex> read(const Value& v) {
        if (!v.is_number()) return Err{invalid_type(describe(v), name)};
        Kind k = v.kind();
        return from(k, k == Kind::U64 ? v.as_u64() : 0, k == Kind::I64 ? v.as_i64() : 0,
                    k == Kind::F64 ? v.as_f64() : 0);
    }
    static Res<doc::TextIndex> read(const Content& c, Ctx) {
        Kind k = c.kind();
        if (k != Kind::U64 && k != Kind::I64 && k != Kind::F64) return Err{invalid_type(describe(c), name)};
        return from(k, k == Kind::U64 ? c.as_u64() : 0, k == Kind::I64 ? c.as_i64() : 0,
                    k == Kind::F64 ? c.as_f64() : 0);
    }
    static Res<doc::TextIndex> read(TextReader& r) {
        int c = r.peek_ws();
        if (c == -1) return Err{detail::eof_value(r)};
        if (c == '-' || (c >= '0' && c <= '9')) {
            Number n = CV_TRY(r.parse_number());
            auto res = from(n.kind, n.kind == Kind::U64 ? n.u : 0, n.kind == Kind::I64 ? n.i : 0,
                            n.kind == Kind::F64 ? n.f : 0);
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
    static Res<doc::LineHeight> read(const Content& c, Ctx ctx);
    template <class W>
    static void write(const doc::LineHeight& v, W& w) {
        static constexpr std::string_view names[] = {"auto", "pixels", "percent"};
        w.begin_object();
        w.key("unit");
        w.string(names[static_cast<size_t>(v.unit)]);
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
        static constexpr std::string_view names[] = {"pixels", "percent"};
        w.begin_object();
        w.key("unit");
        w.string(names[static_cast<size_t>(v.unit)]);
        w.key("value");
        w.f64(v.value);
        w.end_object();
    }
};

template <>
struct Describe<doc::DecorationLook> {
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
    static constexpr auto desc = record<S>(
        "TextStyle", field("font_family", &S::font_family).def(), field("font_style", &S::font_style).def(),
        field("font_size", &S::font_size).def(), field("line_height", &S::line_height).def(),
        field("letter_spacing", &S::letter_spacing).def(), field("decoration", &S::decoration).def(),
        field("decoration_look", &S::decoration_look).skip_if(is_none), field("case", &S::text_case).def(),
        field("fills", &S::fills), field("link", &S::link),
        field("variations", &S::variations).def().skip_if(is_empty),
        field("style_id", &S::style_id).skip_if(is_none));
};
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
    static constexpr auto desc = record<doc::TextPath>(
        "TextPath", field("d", &doc::TextPath::d).def(), field("start", &doc::TextPath::start).def(),
        field("flip", &doc::TextPath::flip).def().skip_if(is_value_default));
};
CV_JSON_CODEC_ONCE(doc::TextPath);

template <>
struct Describe<doc::TextData> {
    using D = doc::TextData;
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
