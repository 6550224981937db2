/*
 * Queues what one connection is to send and keeps the queued bytes within caps for the connection,
 * its address and the whole server. send_within_budget charges a message, wraps it with its charge
 * and offers it; push stamps it with the gate's tag, queues it, and either rings the doorbell or
 * records it as held at the gate. A DeliveryBudget passed from writer to writer lets one message
 * to many connections count once per address and once for the server. The close helpers queue a
 * refusal followed by a close frame.
 */
#include "corvanta/live/conn/writer.hpp"
#include "corvanta/base/log_targets.hpp"

#include "corvanta/base/log.hpp"
#include "corvanta/net/wire/wire.hpp"

namespace corvanta::live::conn {

namespace {

// Stops at the maximum instead of wrapping: UINT64_MAX - 5 plus 10 would wrap to 4 and pass any
// cap check.
uint64_t add_sat(uint64_t a, uint64_t b) {
    return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

}  // namespace

// Gated while the gate's tag is ahead of what is durable: tag 7 with durable 5 waits, tag 7 with
// durable 7 goes at once.
Result<void, TrySendError<Outgoing>> Writer::offer(Outgoing item) {
    return push(std::move(item), gate_ && gate_->tag() > gate_->durable());
}

Result<void, TrySendError<Outgoing>> Writer::offer_now(Outgoing item) {
    return push(std::move(item), false);
}

Result<void, TrySendError<Outgoing>> Writer::push(Outgoing item, bool gated) {
    const uint64_t tag = gated ? gate_->tag() : 0;
    item.gate = tag;
    // Read before the item is moved into the queue. Items other than charged binaries count as 0
    // bytes.
    uint64_t charge = 0;
    if (const auto* bin = std::get_if<Outgoing::Binary>(&item.v); bin && bin->charge)
        charge = bin->charge->amount();
    auto sent = queue_.try_send(std::move(item));
    // Nothing was queued, so the gate counts stay as they are and no bell rings.
    if (!sent.ok()) return sent;
    if (gated) {
        // Counts are kept for the two newest tags: with slots for 5 and 6, an item of tag 7 leaves
        // slots for 6 and 7.
        if (at_gate_[1].tag != tag) at_gate_ = {at_gate_[1], AtGate{tag, 0, 0}};
        at_gate_[1].bytes += charge;
        ++at_gate_[1].items;
        // Rung when the gate lets it through.
        static const std::shared_ptr<Doorbell> none;
        const auto* b = bell();
        gate_->note_used(b ? *b : none, held_at_gate().items);
    } else {
        ring();
    }
    return sent;
}

// Adds up the slots that are not durable yet: with tags 6 and 7 and durable 6, only the items of 7
// count. Without a gate the result is empty.
Writer::AtGate Writer::held_at_gate() const {
    AtGate held;
    if (!gate_) return held;
    const uint64_t durable = gate_->durable();
    for (const AtGate& a : at_gate_) {
        if (a.tag <= durable) continue;
        held.tag = std::max(held.tag, a.tag);
        held.bytes += a.bytes;
        held.items += a.items;
    }
    return held;
}

// Only a look: it reserves nothing and leaves the server cap to charge. With a connection cap of
// 100, 80 queued and 30 more is refused, but with nothing queued even 500 passes that cap.
bool Writer::has_room(uint64_t n) const {
    const uint64_t queued = connection_.load();
    if (queued != 0 && add_sat(queued, n) > connection_cap_) return false;
    const uint64_t at_address = address_.load();
    return at_address == 0 || add_sat(at_address, n) <= address_cap_;
}

Result<QueuedCharge, SendOutcome> Writer::charge(uint64_t n, DeliveryBudget& budget, bool skip_server_cap,
                                                 uint64_t queued) {
    // A connection with nothing queued always passes, whatever the size.
    if (queued != 0 && add_sat(queued, n) > connection_cap_) return Err{SendOutcome::OverCap};

    std::shared_ptr<ByteGuard> address_guard;
    if (!budget.skip_addresses) {
        // A budget that already holds this address is not charged again: three connections at one
        // address count the message's bytes once there.
        for (const auto& [id, guard] : budget.charged) {
            if (id == address_.identity()) {
                address_guard = guard;
                break;
            }
        }
        if (!address_guard) {
            const uint64_t at_address = address_.load();
            if (at_address != 0 && add_sat(at_address, n) > address_cap_) return Err{SendOutcome::OverCap};
            address_guard = std::make_shared<ByteGuard>(address_, n);
            budget.charged.emplace_back(address_.identity(), address_guard);
        }
    }

    // The first writer to use the budget pays for the server. skip_server_cap skips the check, but
    // the bytes are still counted.
    if (!budget.server) {
        if (!skip_server_cap && add_sat(server_.load(), n) > server_cap_)
            return Err{SendOutcome::OverServerCap};
        budget.server = std::make_shared<ByteGuard>(server_, n);
    }

    // Charged last, when no refusal can follow that would have to take it back.
    connection_.add(n);
    return QueuedCharge(connection_, n, budget.server, std::move(address_guard));
}

SendOutcome Writer::send_within_budget(const SharedBytes& message, DeliveryBudget& budget,
                                       bool skip_server_cap, std::shared_ptr<WrittenMark> written) {
    auto charged = charge(message ? message->size() : 0, budget, skip_server_cap, connection_.load());
    if (!charged.ok()) return charged.error();
    Outgoing item{Outgoing::Binary{message, std::move(charged).value(), std::move(written)}};
    auto sent = offer(std::move(item));
    if (sent.ok()) return SendOutcome::Queued;
    // The item comes back in the error and is dropped with it, which gives its charges back.
    return sent.error().kind == TrySendErrorKind::Full ? SendOutcome::OverCap : SendOutcome::Closed;
}

// The fresh budget makes this charge count in full at the address and the server. The caller's
// held figure replaces the connection's own count in the cap check, so a held of 0 passes it.
Result<QueuedCharge, SendOutcome> Writer::charge_within_budget(uint64_t n, uint64_t held) {
    DeliveryBudget budget;
    return charge(n, budget, false, held);
}

bool Writer::offer_close(uint16_t code, std::string_view reason) {
    // Not held back by the gate itself: it still leaves after everything queued ahead of it, but a failed
    // flush that drops those items doesn't drop the close and its reason with them.
    return push(Outgoing{Outgoing::Close{code, std::string(cut_reason(reason))}}, false).ok();
}

bool Writer::offer_close_dropping(uint16_t code, std::string_view reason, uint64_t flight) {
    // The bell learns of the drop before the push below can ring it.
    if (link_) link_->bell->drop_from(flight);
    return push(Outgoing{Outgoing::Close{code, std::string(cut_reason(reason))}}, false).ok();
}

std::string_view cut_reason(std::string_view text, std::size_t max) {
    std::size_t cut = std::min(text.size(), max);
    // Steps back to the start of a UTF-8 character: if a two-byte character sits at bytes 3 and 4
    // and max is 4, the cut moves to 3.
    while (cut > 0 && cut < text.size() && (static_cast<uint8_t>(text[cut]) & 0xC0) == 0x80)
        --cut;
    return text.substr(0, cut);
}

// Null when encoding fails; callers must check before queueing.
SharedBytes encode(const doc::ServerMessage& message) {
    auto bytes = net::wire::encode_server(message);
    if (!bytes.ok()) {
        CV_LOG_WARN(target::kConn, "live session: can't encode a message: " + bytes.error().fmt());
        return nullptr;
    }
    return std::make_shared<const Bytes>(std::move(bytes).value());
}

// The refusal goes first so that it precedes the close. The result tells only whether the close
// was queued, even if the refusal was not.
bool close_with(Writer& writer, std::string_view text) {
    if (auto bytes = encode(doc::ServerMessage{doc::ServerMessage::Refused{std::string(text)}}))
        (void)writer.offer(Outgoing{Outgoing::Binary{std::move(bytes), std::nullopt, nullptr}});
    return writer.offer_close(1008, text);
}

bool close_with_dropping(Writer& writer, std::string_view text, uint64_t flight) {
    // Comes before the refusal is queued, which then goes through offer_now so that the gate
    // doesn't hold it back.
    if (auto bell = writer.doorbell()) bell->drop_from(flight);
    if (auto bytes = encode(doc::ServerMessage{doc::ServerMessage::Refused{std::string(text)}}))
        (void)writer.offer_now(Outgoing{Outgoing::Binary{std::move(bytes), std::nullopt, nullptr}});
    return writer.offer_close_dropping(1008, text, flight);
}

}  // namespace corvanta::live::conn
