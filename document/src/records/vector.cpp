// Vector networks: vertices, segments and regions.
#include "corvanta/document/records/json/vector.hpp"

namespace corvanta::doc {

// Reads with a default context, for callers that hold buffered content and have no context of
// their own.
json::Res<VectorNetwork> VectorNetwork::from_content(const json::Content& c) {
    return json::Codec<VectorNetwork>::read(c, json::Ctx{});
}

}  // namespace corvanta::doc

namespace corvanta::json {

namespace {

// All three roads end in the same read from Content, so a network is judged by one set of rules
// whatever it came from.
struct VectorNetworkCodec {
    using Ops = RecordCodec<doc::VectorNetwork>;
    static Res<doc::VectorNetwork> read(const Value& v) { return Ops::read(Content::from_value(v), Ctx{}); }
    static Res<doc::VectorNetwork> read(const Content& c, Ctx ctx) { return Ops::read(c, ctx); }
    static Res<doc::VectorNetwork> read(TextReader& r) {
        if (r.peek_ws() == -1) return Err{r.peek_error("EOF while parsing a value")};
        Content c = CV_TRY(r.parse_content());
        auto res = Ops::read(c, Ctx{});
        // The whole value has been consumed by now, so r.fix works from the reader's place after
        // the network.
        if (!res.ok()) return Err{r.fix(std::move(res).error())};
        return res;
    }
    template <class W>
    static void write(const doc::VectorNetwork& n, W& w) {
        Ops::write(n, w);
    }
};

}  // namespace

CV_JSON_CODEC_DEFINE(doc::VectorNetwork, VectorNetworkCodec)

}  // namespace corvanta::json
