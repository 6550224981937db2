#include "corvanta/live/conn/writer.hpp"

#include <array>

#include "corvanta/base/log.hpp"
#include "corvanta/net/websocket/websocket.hpp"
#include "corvanta/net/wire/wire.hpp"

namespace corvanta::live::conn {

namespace {

constexpr std::string_view kTarget = "corvanta_collab_net::hub::conn";

uint64_t add_sat(uint64_t a, uint64_t b) {
    return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

}  // namespace

Result<Outgoing, RecvError> next_outgoing(Receiver<Outgoing>& queue, WriteGate* gate) {
    if (gate) {
        const std::lock_guard lock(gate->mutex);
        auto item = queue.try_recv();
        if (item.ok() || item.error() != RecvError::Empty) return item;
        gate->idle = true;
    }
    return queue.recv();
}

void gate_closed(WriteGate* gate) {
    if (!gate) return;
    const std::lock_guard lock(gate->mutex);
    gate->closed = true;
    gate->idle = false;
    gate->corked.clear();
}

Result<void, TrySendError<Outgoing>> Writer::push(Outgoing item) {
    if (gate_) {
        // Corked messages were taken first: they go before this item.
        uncork_locked();
        if (std::holds_alternative<Outgoing::Close>(item.v)) gate_->closed = true;
        gate_->idle = false;
    }
    return queue_.try_send(std::move(item));
}

Result<void, TrySendError<Outgoing>> Writer::offer(Outgoing item) {
    if (!gate_) return push(std::move(item));
    const std::lock_guard lock(gate_->mutex);
    return push(std::move(item));
}

// Under the gate's lock: the bytes the socket didn't take are owed, written by the woken thread and
// charged until then like any queued bytes: to this connection, its address and the server.
SendOutcome Writer::owe(std::size_t owed) {
    connection_.add(owed);
    auto address = std::make_shared<ByteGuard>(address_, owed);
    auto server = std::make_shared<ByteGuard>(server_, owed);
    auto pushed = push(
        Outgoing{Outgoing::Owed{QueuedCharge(connection_, owed, std::move(server), std::move(address))}});
    return pushed.ok() ? SendOutcome::Queued : SendOutcome::Closed;
}

// Under the gate's lock: the message written straight to the socket (or corked) when the writer
// thread is idle. Nothing when it has to go through the queue.
std::optional<SendOutcome> Writer::send_now(const SharedBytes& message, bool corked) {
    // A message sent uncorked follows whatever was corked before it.
    if (!corked) uncork_locked();
    if (!gate_->idle || gate_->closed || !gate_->socket) return std::nullopt;
    if (corked) {
        gate_->corked.push_back(message);
        return SendOutcome::Queued;
    }
    const ByteSpan body = message ? ByteSpan(*message) : ByteSpan();
    std::array<uint8_t, 10> head{};
    const std::size_t head_len = net::ws::server_frame_header(net::ws::Opcode::Binary, body.size(), head);
    const auto now = gate_->socket->send_now(ByteSpan(head.data(), head_len), body);
    switch (now.outcome) {
        case net::SharedSocket::NowOutcome::Sent:
            return SendOutcome::Queued;
        case net::SharedSocket::NowOutcome::Busy:
            return std::nullopt;
        case net::SharedSocket::NowOutcome::Failed:
            gate_->closed = true;
            gate_->idle = false;
            return SendOutcome::Closed;
        case net::SharedSocket::NowOutcome::Owed:
            break;
    }
    return owe(now.owed);
}

void Writer::uncork_locked() {
    if (gate_->corked.empty()) return;
    std::vector<SharedBytes> corked = std::move(gate_->corked);
    gate_->corked.clear();
    if (gate_->closed || !gate_->socket) return;
    std::vector<std::array<uint8_t, 10>> heads(corked.size());
    std::vector<ByteSpan> parts;
    parts.reserve(2 * corked.size());
    for (std::size_t i = 0; i < corked.size(); ++i) {
        const ByteSpan body = corked[i] ? ByteSpan(*corked[i]) : ByteSpan();
        const std::size_t n = net::ws::server_frame_header(net::ws::Opcode::Binary, body.size(), heads[i]);
        parts.emplace_back(heads[i].data(), n);
        parts.push_back(body);
    }
    const auto now = gate_->socket->send_or_owe(parts);
    if (now.outcome == net::SharedSocket::NowOutcome::Failed) {
        gate_->closed = true;
        gate_->idle = false;
    } else if (now.outcome == net::SharedSocket::NowOutcome::Owed) {
        (void)owe(now.owed);
    }
}

void Writer::uncork() {
    if (!gate_) return;
    const std::lock_guard lock(gate_->mutex);
    uncork_locked();
}

SendOutcome Writer::send_within_budget(const SharedBytes& message, DeliveryBudget& budget,
                                       bool skip_server_cap, bool corked) {
    std::unique_lock<std::mutex> lock;
    if (gate_) {
        lock = std::unique_lock(gate_->mutex);
        if (auto done = send_now(message, corked)) return *done;
    }
    const uint64_t n = message ? message->size() : 0;

    // A connection with nothing queued always passes, whatever the size.
    const uint64_t queued = connection_.load();
    if (queued != 0 && add_sat(queued, n) > connection_cap_) return SendOutcome::OverCap;

    std::shared_ptr<ByteGuard> address_guard;
    if (!budget.skip_addresses) {
        for (const auto& [id, guard] : budget.charged) {
            if (id == address_.identity()) {
                address_guard = guard;
                break;
            }
        }
        if (!address_guard) {
            const uint64_t at_address = address_.load();
            if (at_address != 0 && add_sat(at_address, n) > address_cap_) return SendOutcome::OverCap;
            address_guard = std::make_shared<ByteGuard>(address_, n);
            budget.charged.emplace_back(address_.identity(), address_guard);
        }
    }

    if (!budget.server) {
        if (!skip_server_cap && add_sat(server_.load(), n) > server_cap_) return SendOutcome::OverServerCap;
        budget.server = std::make_shared<ByteGuard>(server_, n);
    }

    connection_.add(n);
    Outgoing item{
        Outgoing::Binary{message, QueuedCharge(connection_, n, budget.server, std::move(address_guard))}};
    auto sent = push(std::move(item));
    if (sent.ok()) return SendOutcome::Queued;
    // The item comes back in the error and is dropped with it, which gives its charges back.
    return sent.error().kind == TrySendErrorKind::Full ? SendOutcome::OverCap : SendOutcome::Closed;
}

bool Writer::offer_close(uint16_t code, std::string_view reason) {
    return offer(Outgoing{Outgoing::Close{code, std::string(cut_reason(reason))}}).ok();
}

std::string_view cut_reason(std::string_view text, std::size_t max) {
    std::size_t cut = std::min(text.size(), max);
    while (cut > 0 && cut < text.size() && (static_cast<uint8_t>(text[cut]) & 0xC0) == 0x80)
        --cut;
    return text.substr(0, cut);
}

SharedBytes encode(const doc::ServerMessage& message) {
    auto bytes = net::wire::encode_server(message);
    if (!bytes.ok()) {
        CV_LOG_WARN(kTarget, "live session: can't encode a message: " + bytes.error().fmt());
        return nullptr;
    }
    return std::make_shared<const Bytes>(std::move(bytes).value());
}

bool close_with(Writer& writer, std::string_view text) {
    if (auto bytes = encode(doc::ServerMessage{doc::ServerMessage::Refused{std::string(text)}}))
        (void)writer.offer(Outgoing{Outgoing::Binary{std::move(bytes), std::nullopt}});
    return writer.offer_close(1008, text);
}

}  // namespace corvanta::live::conn
