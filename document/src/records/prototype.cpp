#include "corvanta/document/records/json/prototype.hpp"

namespace corvanta::doc {

Color default_prototype_background() {
    const float grey = 30.0f / 255.0f;
    return {grey, grey, grey, 1.0f};
}

}  // namespace corvanta::doc

namespace corvanta::json {

namespace proto_detail {
// An expression as read from buffered content and written.
struct ExprContent {
    using Rules = EnumRules<doc::Expr>;
    static Res<doc::Expr> read(const Content& c, Ctx ctx) { return Rules::external(c, ctx); }
    template <class W>
    static void write(const doc::Expr& v, W& w) {
        Rules::write(v, w);
    }
};
}  // namespace proto_detail

namespace {

struct EasingCodec {
    using Rules = EnumRules<doc::Easing>;
    static Res<doc::Easing> read(const Value& v) {
        if (v.is_object() && v.as_object().size() == 1) {
            const auto& [name, body] = *v.as_object().begin();
            if ((name == "customBezier" || name == "customSpring") && body.is_array())
                return Err{invalid_type(found::seq, "struct variant")};
        }
        return Rules::external(v);
    }
    static Res<doc::Easing> read(const Content& c, Ctx ctx) { return Rules::external(c, ctx); }
    // A name that needs parameters points at the name.
    static Res<doc::Easing> read(TextReader& r) {
        bool name = r.peek_ws() == '"';
        auto res = Rules::external(r);
        if (!res.ok() && name) return Err{r.fix(std::move(res).error())};
        return res;
    }
    template <class W>
    static void write(const doc::Easing& v, W& w) {
        Rules::write(v, w);
    }
};

}  // namespace

CV_JSON_CODEC_DEFINE(doc::Trigger, proto_detail::TaggedHere<doc::Trigger>)
CV_JSON_CODEC_DEFINE(doc::Transition, proto_detail::TaggedHere<doc::Transition>)
CV_JSON_CODEC_DEFINE(doc::Easing, EasingCodec)
CV_JSON_CODEC_DEFINE(doc::Expr, proto_detail::Buffered<doc::Expr, proto_detail::ExprContent>)
CV_JSON_CODEC_DEFINE(doc::Action, proto_detail::TaggedHere<doc::Action>)
CV_JSON_CODEC_DEFINE(
    doc::ConditionalBlock,
    proto_detail::Buffered<doc::ConditionalBlock, proto_detail::RecordContent<doc::ConditionalBlock>>)
CV_JSON_CODEC_DEFINE(doc::Interaction, RecordCodec<doc::Interaction>)
CV_JSON_CODEC_DEFINE(doc::Flow, proto_detail::Buffered<doc::Flow, proto_detail::RecordContent<doc::Flow>>)
CV_JSON_CODEC_DEFINE(
    doc::PrototypeSettings,
    proto_detail::Buffered<doc::PrototypeSettings, proto_detail::RecordContent<doc::PrototypeSettings>>)

}  // namespace corvanta::json

namespace corvanta::doc {

bool expr::Op::operator==(const Op& o) const {
    return op == o.op && args == o.args;
}
bool ConditionalBlock::operator==(const ConditionalBlock& o) const {
    return condition == o.condition && actions == o.actions;
}
bool action::SetVariable::operator==(const SetVariable& o) const {
    return variable == o.variable && value == o.value && expr == o.expr;
}
bool action::Conditional::operator==(const Conditional& o) const {
    return blocks == o.blocks;
}

}  // namespace corvanta::doc
