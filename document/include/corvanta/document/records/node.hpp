// A node: one layer of a design document, with its kind and every property a layer carries.
//
// JSON form: one object holding each field under its own name, the kind's "type" and payload keys
// beside them, and each field other than `id`, `name`, `width` and `height` left out while it holds its
// default. The node is read from a parsed value (members in ascending key order), from a buffered copy
// and from document text (members in the order of the text, a repeated field key refused); the keys
// that are not node fields are kept aside and give the kind and the guides once the object has ended.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "corvanta/document/records/annotation.hpp"
#include "corvanta/document/records/blend.hpp"
#include "corvanta/document/records/board/board.hpp"
#include "corvanta/document/records/effect.hpp"
#include "corvanta/document/records/export.hpp"
#include "corvanta/document/records/float_array.hpp"
#include "corvanta/document/records/layout.hpp"
#include "corvanta/document/records/node_kind.hpp"
#include "corvanta/document/records/paint.hpp"
#include "corvanta/document/records/prototype.hpp"
#include "corvanta/document/records/stroke.hpp"
#include "corvanta/document/records/style.hpp"
#include "corvanta/json/content.hpp"
#include "corvanta/json/error.hpp"
#include "corvanta/json/text_reader.hpp"
#include "corvanta/json/value.hpp"

namespace corvanta::doc {

using NodeId = std::uint64_t;
using StringMap = std::map<std::string, std::string>;

// A key of a node object that names a node field: its index among the node keys of the node's field
// table (records/json/node/node_fields.hpp), which stand in the order of the node's fields; `Other` for any
// other key ("type", the kind's payload keys and "guides" among them).
inline constexpr std::size_t kNodeKeyCount = 45;
enum class NodeKey : std::uint8_t { Other = kNodeKeyCount };

inline constexpr FloatArray<6> kIdentityTransform{{1.0, 0.0, 0.0, 1.0, 0.0, 0.0}};

struct Node {
    // The special members and the equality are defined in node.cpp: with this many fields they are
    // costly to compile in every source that handles nodes.
    Node();
    Node(const Node& o);
    Node(Node&& o) noexcept;
    Node& operator=(const Node& o);
    Node& operator=(Node&& o) noexcept;
    ~Node();

    NodeId id = 0;
    std::string name;
    NodeKind kind;
    std::optional<NodeId> parent;
    std::vector<NodeId> children;
    bool visible = true;
    bool locked = false;
    float opacity = 1.0f;
    BlendMode blend = BlendMode::PassThrough;
    // a, b, c, d, tx, ty
    FloatArray<6> transform = kIdentityTransform;
    double width = 0;
    double height = 0;
    std::vector<Paint> fills;
    std::vector<Paint> strokes;
    StrokeProps stroke;
    std::vector<Effect> effects;
    Corners corners;
    Constraints constraints;
    std::optional<AutoLayout> layout;
    ChildLayout child_layout;
    bool clip = false;
    bool is_mask = false;
    MaskType mask_type = MaskType::Alpha;
    std::vector<LayoutGrid> grids;
    std::vector<Guide> guides;
    std::vector<ExportSetting> exports;
    std::vector<Interaction> interactions;
    Overflow overflow = Overflow::None;
    ScrollPosition scroll_position = ScrollPosition::Scrolls;
    StyleRefs styles;
    StringMap bound;
    StringMap var_modes;
    std::optional<BoolOp> bool_op;
    bool constrain_proportions = false;
    std::optional<NodeId> source;
    bool exposed = false;
    DevStatus dev_status = DevStatus::None;
    bool dev_changed = false;
    std::string dev_note;
    std::set<std::string> overrides;
    StringMap prop_refs;
    StringMap plugin_data;
    std::vector<Annotation> annotations;
    std::vector<CodeLink> code_links;
    std::vector<DevResource> dev_resources;
    std::vector<Measurement> measurements;
    std::optional<BoardItem> board;

    bool operator==(const Node&) const;

    // The fresh node of a kind: the state every created node starts in before its properties are set.
    // A negative or NaN width or height is raised to 0.
    static Node new_node(NodeId id, NodeKind kind, std::string name, double width, double height);

    // A key of a node object to the field it names, by exact comparison; `Other` for any other key.
    static NodeKey identify_key(std::string_view key);
    static std::string_view key_name(NodeKey k);

    // The JSON object of the node (keys in ascending order), and a node from a parsed value.
    json::Value to_json() const;
    static json::Res<Node> from_json(const json::Value& v);
    // A node from document text at the reader's position (the reader is left after the node).
    static json::Res<Node> from_json_slice(json::TextReader& r);
    // The six numbers of a transform from a parsed value.
    static json::Res<FloatArray<6>> transform_from_json(const json::Value& v);
};

// A JSON object whose values are strings, as a map ordered by key ("a map", "a string" otherwise).
json::Res<StringMap> string_map_from_json(const json::Value& v);

}  // namespace corvanta::doc
