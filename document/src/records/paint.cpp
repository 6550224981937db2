// Paints and what they carry: solid colours, gradients, images and patterns.
#include "corvanta/document/records/json/paint.hpp"

namespace corvanta::json {

CV_JSON_CODEC_DEFINE(doc::Paint, RecordCodec<doc::Paint>)

}  // namespace corvanta::json
