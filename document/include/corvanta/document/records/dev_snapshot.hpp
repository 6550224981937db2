// Ready-for-dev snapshots: copies of node records kept under a node's id. A snapshot holds its nodes
// by shared reference, so copying a snapshot (or the document holding it) copies no node.
#pragma once

#include <memory>
#include <vector>

#include "corvanta/document/records/node.hpp"
#include "corvanta/json/mapping.hpp"

namespace corvanta::doc {

struct DevSnapshot {
    // In the order given; may repeat a node; never null.
    std::vector<std::shared_ptr<const Node>> nodes;

    // Equal when the nodes are equal one by one (not the same shared records).
    bool operator==(const DevSnapshot& o) const;
};

namespace detail {
// The snapshot's JSON form read into owned nodes first, then shared.
struct DevSnapshotForm {
    std::vector<Node> nodes;
};
}  // namespace detail

}  // namespace corvanta::doc

namespace corvanta::json {

template <>
struct Describe<doc::detail::DevSnapshotForm> {
    static constexpr auto desc = record<doc::detail::DevSnapshotForm>(
        "DevSnapshot", field("nodes", &doc::detail::DevSnapshotForm::nodes));
};

template <>
struct Codec<doc::DevSnapshot> {
    using Form = Codec<doc::detail::DevSnapshotForm>;
    static doc::DevSnapshot share(doc::detail::DevSnapshotForm f) {
        doc::DevSnapshot s;
        s.nodes.reserve(f.nodes.size());
        for (doc::Node& n : f.nodes)
            s.nodes.push_back(std::make_shared<const doc::Node>(std::move(n)));
        return s;
    }
    static Res<doc::DevSnapshot> read(const Value& v) { return share(CV_TRY(Form::read(v))); }
    static Res<doc::DevSnapshot> read(const Content& c, Ctx ctx) { return share(CV_TRY(Form::read(c, ctx))); }
    static Res<doc::DevSnapshot> read(TextReader& r) { return share(CV_TRY(Form::read(r))); }
    template <class W>
    static void write(const doc::DevSnapshot& s, W& w) {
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

}  // namespace corvanta::json
