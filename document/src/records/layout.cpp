// The codecs of the layout records, compiled once.
#include "corvanta/document/records/layout.hpp"

namespace corvanta::json {

CV_JSON_CODEC_DEFINE(doc::Constraints, detail::RecordCodec<doc::Constraints>)
CV_JSON_CODEC_DEFINE(doc::Corners, detail::RecordCodec<doc::Corners>)
CV_JSON_CODEC_DEFINE(doc::AutoLayout, detail::RecordCodec<doc::AutoLayout>)
CV_JSON_CODEC_DEFINE(doc::ChildLayout, detail::RecordCodec<doc::ChildLayout>)
CV_JSON_CODEC_DEFINE(doc::LayoutGrid, detail::RecordCodec<doc::LayoutGrid>)

}  // namespace corvanta::json
