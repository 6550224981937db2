// Decodes arbitrary bytes as a client message; whatever decodes must re-encode to bytes that decode
// to the same encoding again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "corvanta/net/wire/wire.hpp"
#include "target.hpp"

CORVANTA_FUZZ_TARGET(data, size) {
    using namespace corvanta;
    using namespace corvanta::net;
    auto m = wire::decode_client(ByteSpan(data, size), 1 << 20);
    if (!m) return 0;
    auto bytes = wire::encode_client(*m);
    if (!bytes) std::abort();
    auto again = wire::decode_client(*bytes, uint64_t{1} << 30);
    if (!again) std::abort();
    auto bytes2 = wire::encode_client(*again);
    if (!bytes2 || *bytes2 != *bytes) std::abort();
    return 0;
}
