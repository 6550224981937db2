// An image entry of a document in its JSON form: the image's sides and its bytes as base64 text.
// Decoding the bytes and checking them against the entry's key belong to the document model; this form
// takes any text as the bytes.
#pragma once

#include <cstdint>
#include <string>

namespace corvanta::doc {

struct ImageValue {
    uint32_t width = 0;
    uint32_t height = 0;
    std::string bytes;  // standard base64, padded; empty for no bytes
    bool operator==(const ImageValue&) const = default;
};

}  // namespace corvanta::doc
