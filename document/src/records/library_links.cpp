// The codec of a file's library links, compiled once.
#include "corvanta/document/records/json/library_links.hpp"

namespace corvanta::json {

CV_JSON_CODEC_DEFINE(doc::Libraries, RecordCodec<doc::Libraries>)

}  // namespace corvanta::json
