// How the records of records/pair.hpp read and write JSON: their descriptions for the
// mapping and the codecs built from them. Only sources that read or write those records as JSON
// include it.
#pragma once

#include "corvanta/document/records/pair.hpp"
#include "corvanta/json/mapping.hpp"

namespace corvanta::json {

// Read only from an array of exactly two numbers: fewer fail with "invalid length {n}, expected a tuple
// of size 2", more with "invalid length {n}, expected 2 elements in sequence", anything else with the
// invalid-type error expecting "a tuple of size 2". The same texts on every road; on the text road the
// array is read whole first, so its errors point after it.
struct PairForm : FixedSeqRules {
    using Element = double;
    static constexpr size_t kLength = 2;
    static constexpr bool kLongAsSequence = true;
    static constexpr bool kBufferedText = true;
    static std::string expected() { return "a tuple of size 2"; }
    static double& at(doc::Pair& p, size_t i) { return i == 0 ? p.first : p.second; }
    static const double& at(const doc::Pair& p, size_t i) { return i == 0 ? p.first : p.second; }
};

template <>
struct Codec<doc::Pair> : FixedSeqCodec<doc::Pair, PairForm> {};

}  // namespace corvanta::json
