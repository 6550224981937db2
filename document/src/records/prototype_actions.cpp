// The codecs of a prototype's actions and expressions, compiled apart from the rest of the prototype
// records (they are the largest).
#include "corvanta/document/records/json/prototype.hpp"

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

CV_JSON_CODEC_DEFINE(doc::Expr, proto_detail::Buffered<doc::Expr, proto_detail::ExprContent>)
CV_JSON_CODEC_DEFINE(doc::Action, proto_detail::TaggedHere<doc::Action>)
CV_JSON_CODEC_DEFINE(
    doc::ConditionalBlock,
    proto_detail::Buffered<doc::ConditionalBlock, proto_detail::RecordContent<doc::ConditionalBlock>>)

}  // namespace corvanta::json
