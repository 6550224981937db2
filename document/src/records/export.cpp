// The codec of export settings, compiled once.
#include "corvanta/document/records/json/export.hpp"

namespace corvanta::json {

CV_JSON_CODEC_DEFINE(doc::ExportSetting, RecordCodec<doc::ExportSetting>)

}  // namespace corvanta::json
