// Strict base64: any text the decoders accept must be the one text the encoders write for its bytes,
// and any bytes must come back unchanged through both forms.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "corvanta/base/encoding.hpp"
#include "target.hpp"

CORVANTA_FUZZ_TARGET(data, size) {
    using namespace corvanta;
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    if (auto d = base64::decode(text); d.ok()) {
        if (base64::encode(*d) != text) std::abort();
    }
    if (auto d = base64::decode_url(text); d.ok()) {
        if (base64::encode_url(*d) != text) std::abort();
    }
    if (auto d = hex::decode(text); d.ok()) {
        if (hex::lower(*d) != text) std::abort();
    }

    const std::span<const std::uint8_t> bytes(data, size);
    auto std_back = base64::decode(base64::encode(bytes));
    if (!std_back.ok() || !std::equal(std_back->begin(), std_back->end(), bytes.begin(), bytes.end()))
        std::abort();
    auto url_back = base64::decode_url(base64::encode_url(bytes));
    if (!url_back.ok() || !std::equal(url_back->begin(), url_back->end(), bytes.begin(), bytes.end()))
        std::abort();
    return 0;
}
