// The codecs of interactions, flows and a file's prototype settings (apart from those of the triggers,
// transitions and easings they hold, each a large enumeration of its own).
#include "corvanta/document/records/json/prototype.hpp"

namespace corvanta::json {

CV_JSON_CODEC_DEFINE(doc::Interaction, RecordCodec<doc::Interaction>)
CV_JSON_CODEC_DEFINE(doc::Flow, proto_detail::Buffered<doc::Flow, proto_detail::RecordContent<doc::Flow>>)
CV_JSON_CODEC_DEFINE(
    doc::PrototypeSettings,
    proto_detail::Buffered<doc::PrototypeSettings, proto_detail::RecordContent<doc::PrototypeSettings>>)

}  // namespace corvanta::json
