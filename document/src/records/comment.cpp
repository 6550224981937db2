// The codec of comments, compiled once.
#include "corvanta/document/records/board/json/comment.hpp"

namespace corvanta::json {

CV_JSON_CODEC_DEFINE(doc::Comment, RecordCodec<doc::Comment>)

}  // namespace corvanta::json
