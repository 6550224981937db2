// Board items and connectors.
#include "corvanta/document/records/board/json/board.hpp"

#include "corvanta/document/records/board/json/connector.hpp"

namespace corvanta::doc {

// Resolves a side's name through the JSON codec's lookup. side_from_json does this first, then
// refuses any payload but null, so an unknown name is reported ahead of a bad payload.
json::Res<Side> side_identify(std::string_view name) {
    return json::Codec<Side>::lookup(name);
}

json::Res<Side> side_from_json(std::string_view name, const json::Value* payload) {
    Side s = CV_TRY(side_identify(name));
    if (payload && !payload->is_null()) return Err{json::invalid_type(json::describe(*payload), "unit")};
    return s;
}

}  // namespace corvanta::doc

namespace corvanta::json {

CV_JSON_CODEC_DEFINE(doc::BoardItem, doc::PositionedEnumCodec<doc::BoardItem>)

}  // namespace corvanta::json
