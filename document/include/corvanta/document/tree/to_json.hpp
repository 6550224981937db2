// Document values handed out as JSON values: to answer a read, and to compare two states.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "corvanta/base/result.hpp"
#include "corvanta/json/mapping.hpp"

namespace corvanta::doc {

// Writes any document value that has a JSON form (a list of colours or paints, a ballot, a list of
// styles, a node kind, an optional vote...) into a JSON value with sorted keys. The writers of the
// document's types cannot fail, so the error side (the failure's text) is never taken today; it stays
// for callers that render a writer failure.
template <class T>
Result<json::Value, std::string> to_json(const T& v) {
    return json::to_value(v);
}

// Two lowercase hex digits per byte, high half first: an image's key from its SHA-256 digest.
std::string digest_hex(std::span<const uint8_t> bytes);

}  // namespace corvanta::doc
