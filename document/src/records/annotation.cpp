// The codecs of guides, measurements, annotations and developer links, compiled once.
#include "corvanta/document/records/annotation.hpp"

namespace corvanta::json {

CV_JSON_CODEC_DEFINE(doc::Guide, detail::RecordCodec<doc::Guide>)
CV_JSON_CODEC_DEFINE(doc::Measurement, detail::RecordCodec<doc::Measurement>)
CV_JSON_CODEC_DEFINE(doc::Annotation, detail::RecordCodec<doc::Annotation>)
CV_JSON_CODEC_DEFINE(doc::CodeLink, detail::RecordCodec<doc::CodeLink>)
CV_JSON_CODEC_DEFINE(doc::DevResource, detail::RecordCodec<doc::DevResource>)

}  // namespace corvanta::json
