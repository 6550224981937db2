// Effects and their payloads.
#include "corvanta/document/records/json/effect.hpp"

namespace corvanta::json {

namespace {

using Accepted = Codec<doc::BlurType>;

Res<doc::BlurType> blur_type_named(std::string_view s) {
    // Position in kAccepted decides the result: index 0 to 3 gives Uniform and index 4 onward
    // gives Progressive, so reordering that list changes what a name means.
    for (size_t i = 0; i < Accepted::kAccepted.size(); ++i)
        if (Accepted::kAccepted[i] == s) return i < 4 ? doc::BlurType::Uniform : doc::BlurType::Progressive;
    return Err{unknown_variant(s, Accepted::kAccepted.data(), Accepted::kAccepted.size())};
}

}  // namespace

Res<doc::BlurType> Codec<doc::BlurType>::read(const Content& c, Ctx ctx) {
    if (c.kind() == Kind::String) return blur_type_named(c.as_string());
    if (c.kind() == Kind::Object) {
        const auto& m = c.as_map();
        // The size is checked first because m[0] needs an entry; an empty map and one with two
        // keys are both refused here.
        if (m.size() != 1) return Err{invalid_value(found::map, "map with a single key")};
        doc::BlurType t = CV_TRY(blur_type_named(m[0].first));
        CV_CHECK(read_unit(m[0].second, ctx));
        return t;
    }
    return Err{invalid_type(describe(c), "string or map")};
}

Res<doc::BlurType> Codec<doc::BlurType>::read(const Value& v) {
    // Only the single-key object is handled directly. A string, an object of another size or any
    // other value goes through a buffered copy, so the content overload decides the result and the
    // error text.
    if (v.is_object() && v.as_object().size() == 1) {
        doc::BlurType t = CV_TRY(blur_type_named(v.as_object().begin()->first));
        CV_CHECK(read_unit(v.as_object().begin()->second));
        return t;
    }
    return read(Content::from_value(v), Ctx{});
}

// A blur's type stands inside an effect's kept entries, so it is read from buffered content.
Res<doc::BlurType> Codec<doc::BlurType>::read(TextReader& r) {
    Content c = CV_TRY(r.parse_content());
    auto res = read(c, Ctx{});
    // The buffered copy is read after the reader has passed it, so the reader completes the error.
    if (!res.ok()) return Err{r.fix(std::move(res).error())};
    return res;
}

}  // namespace corvanta::json

namespace corvanta::json {

CV_JSON_CODEC_DEFINE(doc::Effect, RecordCodec<doc::Effect>)

}  // namespace corvanta::json
