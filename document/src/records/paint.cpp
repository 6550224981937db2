// Paints and what they carry: solid colours, gradients, images and patterns.
#include "corvanta/document/records/paint.hpp"

#include "records/flat_tagged.hpp"

namespace corvanta::doc {

namespace {

struct PaintTraits {
    using Rec = Paint;
    static constexpr std::string_view kExpected = "struct Paint";
    static constexpr std::array<std::string_view, 4> kOwnKeys = {"opacity", "visible", "blend", "colorAlpha"};
    static constexpr const auto& kNames = PaintKind::kNames;

    template <class... Src>
    static json::Res<void> read_own(Paint& p, size_t i, Src&&... src) {
        switch (i) {
            case 0:
                p.opacity = CV_TRY(json::Codec<float>::read(std::forward<Src>(src)...));
                break;
            case 1:
                p.visible = CV_TRY(json::Codec<bool>::read(std::forward<Src>(src)...));
                break;
            case 2:
                p.blend = CV_TRY(json::Codec<BlendMode>::read(std::forward<Src>(src)...));
                break;
            default:
                p.color_alpha = CV_TRY(json::Codec<float>::read(std::forward<Src>(src)...));
                break;
        }
        return {};
    }

    static json::Res<void> read_kind(Paint& p, size_t variant, const json::Content& map, json::Ctx ctx) {
        switch (variant) {
            case 0:
                p.kind = CV_TRY((detail::payload_as<PaintKind, 0>(map, ctx)));
                break;
            case 1:
                p.kind = CV_TRY((detail::payload_as<PaintKind, 1>(map, ctx)));
                break;
            case 2:
                p.kind = CV_TRY((detail::payload_as<PaintKind, 2>(map, ctx)));
                break;
            default:
                p.kind = CV_TRY((detail::payload_as<PaintKind, 3>(map, ctx)));
                break;
        }
        return {};
    }
};

using PaintReader = detail::FlatTagged<PaintTraits>;

}  // namespace

}  // namespace corvanta::doc

namespace corvanta::json {

Res<doc::Paint> Codec<doc::Paint>::read(const Value& v) {
    return doc::PaintReader::read(v);
}
Res<doc::Paint> Codec<doc::Paint>::read(const Content& c, Ctx ctx) {
    return doc::PaintReader::read(c, ctx);
}
Res<doc::Paint> Codec<doc::Paint>::read(TextReader& r) {
    return doc::PaintReader::read(r);
}

}  // namespace corvanta::json

namespace corvanta::json {

template <class W>
void Codec<doc::Paint>::write_impl(const doc::Paint& p, W& w) {
    w.begin_object();
    w.key("type");
    w.string(doc::PaintKind::kNames[p.kind.index()]);
    std::visit([&](const auto& payload) { write_payload(payload, w); },
               static_cast<const doc::PaintKind::variant&>(p.kind));
    w.key("opacity");
    w.f64(static_cast<double>(p.opacity));
    w.key("visible");
    w.boolean(p.visible);
    w.key("blend");
    Codec<doc::BlendMode>::write(p.blend, w);
    if (!(p.color_alpha == 1.0f)) {
        w.key("colorAlpha");
        w.f64(static_cast<double>(p.color_alpha));
    }
    w.end_object();
}
void Codec<doc::Paint>::write(const doc::Paint& p, ValueWriter& w) {
    write_impl(p, w);
}
void Codec<doc::Paint>::write(const doc::Paint& p, PrettyWriter& w) {
    write_impl(p, w);
}

}  // namespace corvanta::json
