// Effects and their payloads.
#include "corvanta/document/records/effect.hpp"

#include "records/flat_tagged.hpp"

namespace corvanta::json {

namespace {

using Accepted = Codec<doc::BlurType>;

Res<doc::BlurType> blur_type_named(std::string_view s) {
    for (size_t i = 0; i < Accepted::kAccepted.size(); ++i)
        if (Accepted::kAccepted[i] == s) return i < 4 ? doc::BlurType::Uniform : doc::BlurType::Progressive;
    return Err{unknown_variant(s, Accepted::kAccepted.data(), Accepted::kAccepted.size())};
}

}  // namespace

Res<doc::BlurType> Codec<doc::BlurType>::read(const Content& c, Ctx ctx) {
    if (c.kind() == Kind::String) return blur_type_named(c.as_string());
    if (c.kind() == Kind::Object) {
        const auto& m = c.as_map();
        if (m.size() != 1) return Err{invalid_value(found::map, "map with a single key")};
        doc::BlurType t = CV_TRY(blur_type_named(m[0].first));
        CV_CHECK(detail::unit_value(m[0].second, ctx));
        return t;
    }
    return Err{invalid_type(describe(c), "string or map")};
}

Res<doc::BlurType> Codec<doc::BlurType>::read(const Value& v) {
    if (v.is_object() && v.as_object().size() == 1) {
        doc::BlurType t = CV_TRY(blur_type_named(v.as_object().begin()->first));
        CV_CHECK(detail::unit_value(v.as_object().begin()->second));
        return t;
    }
    return read(Content::from_value(v), Ctx{});
}

// A blur's type stands inside an effect's kept entries, so it is read from buffered content.
Res<doc::BlurType> Codec<doc::BlurType>::read(TextReader& r) {
    Content c = CV_TRY(r.parse_content());
    auto res = read(c, Ctx{});
    if (!res.ok()) return Err{r.fix(std::move(res).error())};
    return res;
}

}  // namespace corvanta::json

namespace corvanta::doc {

namespace {

struct EffectTraits {
    using Rec = Effect;
    static constexpr std::string_view kExpected = "struct Effect";
    static constexpr std::array<std::string_view, 1> kOwnKeys = {"visible"};
    static constexpr const auto& kNames = EffectKind::kNames;

    template <class... Src>
    static json::Res<void> read_own(Effect& e, size_t, Src&&... src) {
        e.visible = CV_TRY(json::Codec<bool>::read(std::forward<Src>(src)...));
        return {};
    }

    template <size_t... I>
    static json::Res<EffectKind> dispatch(size_t variant, const json::Content& map, json::Ctx ctx,
                                          std::index_sequence<I...>) {
        using Fn = json::Res<EffectKind> (*)(const json::Content&, json::Ctx);
        static constexpr Fn table[] = {&detail::payload_as<EffectKind, I>...};
        return table[variant](map, ctx);
    }

    static json::Res<void> read_kind(Effect& e, size_t variant, const json::Content& map, json::Ctx ctx) {
        e.kind = CV_TRY(dispatch(variant, map, ctx, std::make_index_sequence<EffectKind::kNames.size()>()));
        return {};
    }
};

using EffectReader = detail::FlatTagged<EffectTraits>;

}  // namespace

}  // namespace corvanta::doc

namespace corvanta::json {

Res<doc::Effect> Codec<doc::Effect>::read(const Value& v) {
    return doc::EffectReader::read(v);
}
Res<doc::Effect> Codec<doc::Effect>::read(const Content& c, Ctx ctx) {
    return doc::EffectReader::read(c, ctx);
}
Res<doc::Effect> Codec<doc::Effect>::read(TextReader& r) {
    return doc::EffectReader::read(r);
}

}  // namespace corvanta::json

namespace corvanta::json {

template <class W>
void Codec<doc::Effect>::write_impl(const doc::Effect& e, W& w) {
    w.begin_object();
    w.key("type");
    w.string(doc::EffectKind::kNames[e.kind.index()]);
    std::visit([&](const auto& payload) { write_payload(payload, w); },
               static_cast<const doc::EffectKind::variant&>(e.kind));
    w.key("visible");
    w.boolean(e.visible);
    w.end_object();
}
void Codec<doc::Effect>::write(const doc::Effect& e, ValueWriter& w) {
    write_impl(e, w);
}
void Codec<doc::Effect>::write(const doc::Effect& e, PrettyWriter& w) {
    write_impl(e, w);
}

}  // namespace corvanta::json
