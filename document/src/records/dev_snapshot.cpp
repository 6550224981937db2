// Ready-for-dev snapshots.
#include "corvanta/document/records/json/dev_snapshot.hpp"

#include "corvanta/document/records/json/node.hpp"

namespace corvanta::doc {

// Compares, reads and writes snapshots that hold shared pointers to constant nodes. Reading fills
// DevSnapshotForm, a plain vector of nodes, and share then moves each node into a pointer of its
// own; writing works from the snapshot directly. Equality goes by order and value: the same
// pointer counts as equal without a look inside, and null equals only null.
bool DevSnapshot::operator==(const DevSnapshot& o) const {
    if (nodes.size() != o.nodes.size()) return false;
    for (size_t i = 0; i < nodes.size(); ++i) {
        const Node* a = nodes[i].get();
        const Node* b = o.nodes[i].get();
        if (a != b && (!a || !b || !(*a == *b))) return false;
    }
    return true;
}

}  // namespace corvanta::doc

namespace corvanta::doc::detail {

// The snapshot's JSON form read into owned nodes first, then shared.
struct DevSnapshotForm {
    std::vector<Node> nodes;
};

}  // namespace corvanta::doc::detail

namespace corvanta::json {

template <>
struct Describe<doc::detail::DevSnapshotForm> {
    static constexpr auto desc = record<doc::detail::DevSnapshotForm>(
        "DevSnapshot", field("nodes", &doc::detail::DevSnapshotForm::nodes));
};

namespace {

struct DevSnapshotCodec {
    using Form = Codec<doc::detail::DevSnapshotForm>;
    static doc::DevSnapshot share(doc::detail::DevSnapshotForm f) {
        doc::DevSnapshot s;
        s.nodes.reserve(f.nodes.size());
        // The form is taken by value, so its nodes can be moved out instead of copied; the order
        // is kept.
        for (doc::Node& n : f.nodes)
            s.nodes.push_back(std::make_shared<const doc::Node>(std::move(n)));
        return s;
    }
    static Res<doc::DevSnapshot> read(const Value& v) { return share(CV_TRY(Form::read(v))); }
    static Res<doc::DevSnapshot> read(const Content& c, Ctx ctx) { return share(CV_TRY(Form::read(c, ctx))); }
    static Res<doc::DevSnapshot> read(TextReader& r) { return share(CV_TRY(Form::read(r))); }
    template <class W>
    static void write(const doc::DevSnapshot& s, W& w) {
        // Written by hand, so the single "nodes" key and its array must stay in step with the
        // record description that the readers use.
        w.begin_object();
        w.key("nodes");
        w.begin_array();
        for (const auto& n : s.nodes) {
            if (n) {
                Codec<doc::Node>::write(*n, w);
            } else {
                w.null();  // never stored: the readers give every element a node
            }
        }
        w.end_array();
        w.end_object();
    }
};

}  // namespace

CV_JSON_CODEC_DEFINE(doc::DevSnapshot, DevSnapshotCodec)

}  // namespace corvanta::json
