// The codecs of votes, compiled once.
#include "corvanta/document/records/board/json/vote.hpp"

namespace corvanta::json {

CV_JSON_CODEC_DEFINE(doc::Vote, RecordCodec<doc::Vote>)
CV_JSON_CODEC_DEFINE(doc::VoteRecord, RecordCodec<doc::VoteRecord>)

}  // namespace corvanta::json
