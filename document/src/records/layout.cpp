// The codecs of the layout records, compiled once.
#include "corvanta/document/records/json/layout.hpp"

namespace corvanta::json {

CV_JSON_CODEC_DEFINE(doc::Constraints, RecordCodec<doc::Constraints>)
CV_JSON_CODEC_DEFINE(doc::Corners, RecordCodec<doc::Corners>)
CV_JSON_CODEC_DEFINE(doc::AutoLayout, RecordCodec<doc::AutoLayout>)
CV_JSON_CODEC_DEFINE(doc::ChildLayout, RecordCodec<doc::ChildLayout>)
CV_JSON_CODEC_DEFINE(doc::LayoutGrid, RecordCodec<doc::LayoutGrid>)

}  // namespace corvanta::json
