/*
 * Defines Node's special members and its memberwise equality out of line, which node writing uses
 * to skip default values.
 */
#include "corvanta/document/records/node.hpp"

namespace corvanta::doc {

Node::Node() = default;
Node::Node(const Node& o) = default;
Node::Node(Node&& o) noexcept = default;
Node& Node::operator=(const Node& o) = default;
Node& Node::operator=(Node&& o) noexcept = default;
Node::~Node() = default;
bool Node::operator==(const Node& o) const = default;

}  // namespace corvanta::doc
