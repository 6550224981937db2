// Writing a node's kind, and comparing kinds: apart from reading, which instantiates every payload's
// reader.
#include "corvanta/document/records/json/node_kind.hpp"

namespace corvanta::json {

using doc::NodeKind;

namespace {

// Writes into an object the caller has already opened and does not close it, so the kind's members
// stand beside the node's own. The tag goes first, then the members of the payload the variant
// holds.
template <class W>
void write_kind_fields(const NodeKind& k, W& w) {
    w.key("type");
    w.string(k.name());
    std::visit(
        [&](const auto& p) {
            using P = std::remove_cvref_t<decltype(p)>;
            // Text keeps its members one level down in data; writing that record's fields directly
            // leaves no nested object, which matches how the text payload is read.
            if constexpr (std::is_same_v<P, doc::kind::Text>) {
                RecordCodec<doc::TextData>::write_fields(p.data, w);
            } else {
                RecordCodec<P>::write_fields(p, w);
            }
        },
        static_cast<const NodeKind::variant&>(k));
}

}  // namespace

void Codec<NodeKind>::write_fields(const NodeKind& k, ValueWriter& w) {
    write_kind_fields(k, w);
}
void Codec<NodeKind>::write_fields(const NodeKind& k, PrettyWriter& w) {
    write_kind_fields(k, w);
}

}  // namespace corvanta::json

namespace corvanta::doc {

bool PropDef::operator==(const PropDef& o) const {
    // The casts select std::variant's comparison, which checks the held alternative and then its
    // value; comparing the objects themselves would call this operator again without end.
    return static_cast<const variant&>(*this) == static_cast<const variant&>(o);
}
bool NodeKind::operator==(const NodeKind& o) const {
    return static_cast<const variant&>(*this) == static_cast<const variant&>(o);
}

}  // namespace corvanta::doc
