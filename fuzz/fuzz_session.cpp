// Hostile clients against a live session: the input is a run of frames (one byte choosing one of three
// joined clients, two bytes of length, then a client message in its wire form). Whatever they send, the
// session must not crash, its document must stay a sound tree, and its full state must rebuild it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "corvanta/document/session/session.hpp"
#include "corvanta/document/tree/document.hpp"
#include "corvanta/net/wire/wire.hpp"
#include "target.hpp"

CORVANTA_FUZZ_TARGET(data, size) {
    using namespace corvanta;
    using namespace corvanta::net;
    using namespace corvanta::doc;
    SessionLimits limits;
    limits.max_batch_changes = 64;
    limits.max_layers = 200;
    limits.max_people = 4;
    limits.max_recent_batches = 8;
    limits.max_recent_bytes = 1 << 16;
    Document d = Document::new_empty("F");
    if (!d.add_page("Page 1").ok()) std::abort();
    Session s = Session::create(std::move(d), limits);
    s.start_log();
    ClientId ids[3] = {};
    const Access access[3] = {Access::Edit, Access::Comment, Access::View};
    for (int i = 0; i < 3; ++i) {
        ClientMessage::Join j;
        j.protocol = PROTOCOL;
        j.name = "p";
        j.client = "fuzz comments signals";
        auto r = s.join(j, access[i]);
        if (r.refused()) std::abort();
        ids[i] = r.joined().client;
    }
    size_t pos = 0;
    while (pos + 3 <= size) {
        const ClientId who = ids[data[pos] % 3];
        const size_t len = static_cast<size_t>(data[pos + 1]) | static_cast<size_t>(data[pos + 2]) << 8;
        pos += 3;
        if (len > size - pos) break;
        auto m = wire::decode_client(ByteSpan(data + pos, len), 1 << 20);
        pos += len;
        if (!m) continue;
        (void)s.handle_message(who, std::move(*m));
        if (s.recent().size() > limits.max_recent_batches || s.recent().bytes() > limits.max_recent_bytes)
            std::abort();
    }
    if (!s.document().check_tree().empty()) std::abort();
    if (s.document().nodes().size() > limits.max_layers) std::abort();
    auto full = s.full_state();
    if (!full) return 0;
    auto rebuilt = Session::from_snapshot(*full);
    if (!rebuilt) std::abort();
    auto again = rebuilt->first.document.full_state(rebuilt->first.position_keys);
    if (!again || *again != *full) std::abort();
    return 0;
}
