// Decodes arbitrary bytes as a server message (as the management and plugin clients do); whatever
// decodes must re-encode stably, and its replies must have a text form.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "corvanta/net/wire/wire.hpp"
#include "target.hpp"

CORVANTA_FUZZ_TARGET(data, size) {
    using namespace corvanta;
    using namespace corvanta::net;
    auto m = wire::decode_server(ByteSpan(data, size), 1 << 20);
    if (!m) return 0;
    if (const auto* r = m->get_if<doc::ServerMessage::Manage>()) (void)wire::reply_text(r->reply);
    if (const auto* r = m->get_if<doc::ServerMessage::Directory>()) (void)wire::reply_text(r->reply);
    auto bytes = wire::encode_server(*m);
    if (!bytes) std::abort();
    auto again = wire::decode_server(*bytes, uint64_t{1} << 30);
    if (!again) std::abort();
    auto bytes2 = wire::encode_server(*again);
    if (!bytes2 || *bytes2 != *bytes) std::abort();
    return 0;
}
