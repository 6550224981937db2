// The codecs of annotation categories and image presets, compiled once.
#include "corvanta/document/records/json/image_preset.hpp"

namespace corvanta::json {

CV_JSON_CODEC_DEFINE(doc::AnnotationCategory, RecordCodec<doc::AnnotationCategory>)
CV_JSON_CODEC_DEFINE(doc::ImagePreset, RecordCodec<doc::ImagePreset>)

}  // namespace corvanta::json
