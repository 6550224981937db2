// How the records of records/float_array.hpp read and write JSON: their descriptions for the
// mapping and the codecs built from them. Only sources that read or write those records as JSON
// include it.
#pragma once

#include "corvanta/document/records/float_array.hpp"
#include "corvanta/json/mapping.hpp"

namespace corvanta::json {

// An array of exactly N numbers, "an array of length N". Elements are read in order, so a bad element
// before the array falls short is reported first; an array that is too long fails once N numbers were
// read: "fewer elements in array" (a parsed value), "N elements in sequence" (buffered content) or
// "trailing characters" (text).
template <std::size_t N>
struct FloatArrayForm : FixedSeqRules {
    using Element = double;
    static constexpr std::size_t kLength = N;
    static std::string expected() { return "an array of length " + std::to_string(N); }
    template <class A>
    static auto& at(A& a, std::size_t i) {
        return a[i];
    }
};

template <std::size_t N>
struct Codec<doc::FloatArray<N>> : FixedSeqCodec<doc::FloatArray<N>, FloatArrayForm<N>> {};

}  // namespace corvanta::json
