// Board items and connectors.
#include "corvanta/doc/board.hpp"

#include "corvanta/doc/connector.hpp"
#include "corvanta/json/registry.hpp"

namespace corvanta::doc {

// Uses the lookup of Codec<Side>, so the names known here can't drift from the codec's own.
json::Res<Side> side_identify(std::string_view name) {
    return json::Codec<Side>::lookup(name);
}

// The name is resolved first, so an unknown name is reported even when the payload is wrong too. A
// side carries no data: a null pointer and a JSON null both pass, and any other payload is an
// invalid-type error.
json::Res<Side> side_from_json(std::string_view name, const json::Value* payload) {
    Side s = CV_TRY(side_identify(name));
    if (payload && !payload->is_null()) return Err{json::invalid_type(json::describe(*payload), "unit")};
    return s;
}

void register_board_types(json::Registry& reg) {
    json::register_type<BoardItem>(reg, "BoardItem");
    json::register_type<Connector>(reg, "Connector");
    json::register_type<End>(reg, "End");
    json::register_type<Side>(reg, "Side");
    json::register_type<Routing>(reg, "Routing");
    json::register_type<ConnectorPath>(reg, "ConnectorPath");
    json::register_type<ShapeKind>(reg, "ShapeKind");
    json::register_type<StampKind>(reg, "StampKind");
}

}  // namespace corvanta::doc
