#include "corvanta/document/records/style.hpp"

#include <array>

namespace corvanta::json {

namespace {

using doc::Style;
using StringMap = std::map<std::string, std::string>;

enum class Own : uint8_t { Id, Name, Description, Bound, None };
constexpr std::array<std::string_view, 4> kOwnKeys = {"id", "name", "description", "bound"};

Own own_key(std::string_view k) {
    for (size_t i = 0; i < kOwnKeys.size(); ++i)
        if (kOwnKeys[i] == k) return static_cast<Own>(i);
    return Own::None;
}

// A style being read: its own fields as met, and every other member kept for the kind.
struct Partial {
    Style style;
    std::array<bool, 4> seen{};
    Content::Map kept;

    // Reads one own field through `read_string` / `read_map`, which take the field's type.
    template <class ReadString, class ReadMap>
    Res<void> own(Own k, ReadString&& read_string, ReadMap&& read_map) {
        switch (k) {
            case Own::Id:
                style.id = CV_TRY(read_string());
                break;
            case Own::Name:
                style.name = CV_TRY(read_string());
                break;
            case Own::Description:
                style.description = CV_TRY(read_string());
                break;
            case Own::Bound:
                style.bound = CV_TRY(read_map());
                break;
            case Own::None:
                break;
        }
        seen[static_cast<size_t>(k)] = true;
        return {};
    }
    bool repeated(Own k) const { return seen[static_cast<size_t>(k)]; }

    // After the last member: the required own fields, then the kind from the kept members.
    Res<Style> finish() {
        if (!seen[0]) return Err{missing_field("id")};
        if (!seen[1]) return Err{missing_field("name")};
        style.kind = CV_TRY(Codec<doc::StyleKind>::read(Content::map(std::move(kept)), Ctx{}));
        return std::move(style);
    }
};

constexpr std::string_view kExpected = "struct Style";

}  // namespace

Res<Style> Codec<Style>::read(const Value& v) {
    if (!v.is_object()) return Err{invalid_type(describe(v), kExpected)};
    Partial p;
    for (const auto& [k, e] : v.as_object()) {
        Own own = own_key(k);
        if (own == Own::None) {
            p.kept.emplace_back(k, Content::from_value(e));
            continue;
        }
        CV_CHECK(p.own(
            own, [&] { return Codec<std::string>::read(e); }, [&] { return Codec<StringMap>::read(e); }));
    }
    return p.finish();
}

Res<Style> Codec<Style>::read(const Content& c, Ctx ctx) {
    if (c.kind() != Kind::Object) return Err{invalid_type(describe(c), kExpected)};
    Partial p;
    for (const auto& [k, e] : c.as_map()) {
        Own own = own_key(k);
        if (own == Own::None) {
            p.kept.emplace_back(k, e);
            continue;
        }
        if (p.repeated(own)) return Err{duplicate_field(k)};
        CV_CHECK(p.own(
            own, [&] { return Codec<std::string>::read(e, ctx); },
            [&] { return Codec<StringMap>::read(e, ctx); }));
    }
    return p.finish();
}

Res<Style> Codec<Style>::read(TextReader& r) {
    int c = r.peek_ws();
    if (c == -1) return Err{detail::eof_value(r)};
    if (c != '{') return Err{r.invalid_type(kExpected)};
    CV_CHECK(r.enter());
    r.eat();
    auto body = [&]() -> Res<Style> {
        Partial p;
        bool first = true;
        std::string key;
        while (CV_TRY(r.next_key(first))) {
            CV_CHECK(r.parse_string(key));
            Own own = own_key(key);
            if (own == Own::None) {
                CV_CHECK(r.parse_colon());
                p.kept.emplace_back(key, CV_TRY(r.parse_content()));
                continue;
            }
            if (p.repeated(own)) return Err{duplicate_field(key)};
            CV_CHECK(r.parse_colon());
            CV_CHECK(p.own(
                own, [&] { return Codec<std::string>::read(r); }, [&] { return Codec<StringMap>::read(r); }));
        }
        return p.finish();
    };
    auto res = body();
    r.leave();
    auto end = r.end_map();
    return detail::finish(r, std::move(res), std::move(end));
}

}  // namespace corvanta::json

namespace corvanta::json {

template <class W>
void Codec<doc::Style>::write_impl(const doc::Style& s, W& w) {
    w.begin_object();
    w.key("id");
    w.string(s.id);
    w.key("name");
    w.string(s.name);
    w.key("description");
    w.string(s.description);
    std::visit(
        [&](const auto& payload) {
            using A = std::remove_cvref_t<decltype(payload)>;
            w.key("type");
            w.string(detail::EnumOps<doc::StyleKind>::kNames[s.kind.index()]);
            detail::RecordOps<A>::write_fields(payload, w);
        },
        static_cast<const doc::StyleKind::variant&>(s.kind));
    if (!s.bound.empty()) {
        w.key("bound");
        Codec<std::map<std::string, std::string>>::write(s.bound, w);
    }
    w.end_object();
}
void Codec<doc::Style>::write(const doc::Style& s, ValueWriter& w) {
    write_impl(s, w);
}
void Codec<doc::Style>::write(const doc::Style& s, PrettyWriter& w) {
    write_impl(s, w);
}

}  // namespace corvanta::json

namespace corvanta::json {

CV_JSON_CODEC_DEFINE(doc::StyleRefs, detail::RecordCodec<doc::StyleRefs>)

}  // namespace corvanta::json
