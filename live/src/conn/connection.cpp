/*
 * Carries a connection from its first peeked bytes to the hub's channel. The peek is tested for a
 * health probe, and the hello then picks the time-out and size limit for what follows. Messages
 * are read by read_raw, decoded by decode_message and given to Pacer::take, which charges the rate
 * and byte budgets before it sends an event. Outcomes travel as values: Refusal carries the text
 * to close with, Pending means a non-blocking read has no message yet, and Nothing ends the
 * reading without a text.
 */
#include "corvanta/live/conn/connection.hpp"
#include "corvanta/base/log_targets.hpp"

#include "corvanta/base/log.hpp"
#include "corvanta/document/changes/values_unread.hpp"
#include "corvanta/net/wire/wire.hpp"

namespace corvanta::live::conn {

namespace {

bool is_hub_gone(const Result<void, SendError<hub::Event>>& r) {
    return !r.ok();
}

std::string_view trim_ows(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

}  // namespace

// Looks at the bytes without consuming them, so the caller can ask again with a longer peek on
// NeedMore. "GET /a/healthz?x=1 HTTP/1.1" gives the target "/a/healthz?x=1", then the path
// "/a/healthz", which is Health.
Sniffed sniff_bytes(std::string_view peeked, std::size_t peek_size) {
    constexpr std::string_view get = "GET ";
    // Too short to decide: "GE", or nothing at all, is still a prefix of "GET " and needs more,
    // while "PO" is settled already.
    if (peeked.size() < 4)
        return get.substr(0, peeked.size()) == peeked ? Sniffed::NeedMore : Sniffed::NotHealth;
    if (peeked.substr(0, 4) != get) return Sniffed::NotHealth;
    const auto crlf = peeked.find("\r\n");
    if (crlf == 0) return Sniffed::NotHealth;
    // A full peek without a line end can't grow, so asking for more would never finish.
    if (crlf == std::string_view::npos)
        return peeked.size() >= peek_size ? Sniffed::NotHealth : Sniffed::NeedMore;
    const std::string_view line = peeked.substr(0, crlf);
    const auto sp = line.find(' ');
    if (sp == std::string_view::npos || sp + 1 == line.size()) return Sniffed::NotHealth;
    std::string_view target = line.substr(sp + 1);
    target = target.substr(0, target.find(' '));
    if (target.empty()) return Sniffed::NotHealth;
    const std::string_view path = target.substr(0, target.find('?'));
    constexpr std::string_view suffix = "/healthz";
    // The length test keeps the subtraction from wrapping below zero on a path shorter than the
    // suffix.
    if (path.size() >= 8 && path.substr(path.size() - suffix.size()) == suffix) return Sniffed::Health;
    return Sniffed::NotHealth;
}

bool came_through_proxy(const net::IpAddr& peer, const std::optional<net::IpAddr>& trusted_proxy) {
    if (!trusted_proxy) return false;
    const auto unmapped = [](const net::IpAddr& ip) {
        // The canonical form of an IPv4-mapped address is its IPv4 address; other IPv6 addresses stay whole.
        const net::IpAddr c = net::AddrKey::canonical_ip(ip);
        return c.is_v4() ? c : ip;
    };
    // Both sides are unmapped, so a proxy configured by its IPv4 address still matches when a
    // dual-stack socket reports it as IPv4-mapped IPv6.
    return unmapped(peer) == unmapped(*trusted_proxy);
}

std::optional<net::IpAddr> forwarded_for(bool via_proxy, const net::ws::Request& request) {
    if (!via_proxy) return std::nullopt;
    const auto value = request.header("X-Forwarded-For");
    if (!value) return std::nullopt;
    for (char c : *value) {
        const auto b = static_cast<unsigned char>(c);
        // One byte outside printable ASCII and tab discards the whole header, even when the last
        // entry would parse.
        if ((b < 32 || b > 126) && c != '\t') return std::nullopt;
    }
    std::string_view last = *value;
    // The last entry is the one the nearest proxy appended; those before it are whatever the
    // request arrived with. "a, b, c" gives "c".
    if (const auto comma = last.rfind(','); comma != std::string_view::npos) last = last.substr(comma + 1);
    last = trim_ows(last);
    if (auto ip = net::IpAddr::parse(last)) return ip;
    if (auto ip = net::IpAddr::parse_socket_address(last)) return ip;
    return std::nullopt;
}

// Gives nothing for a message that isn't a hello, so this also decides whether a first message may
// open a session.
std::optional<KindRules> kind_rules(const doc::ClientMessage& hello, const HostingLimits& limits) {
    using M = doc::ClientMessage;
    if (hello.is<M::Join>()) return KindRules{limits.live_timeout, limits.max_message_bytes, false};
    if (hello.is<M::ManageHello>()) return KindRules{limits.manage_timeout, limits.max_message_bytes, false};
    if (hello.is<M::LibraryHello>()) return KindRules{limits.request_timeout, limits.max_message_bytes, true};
    // Just the presence of a key is tested here, not whether it is right: an empty one gets the
    // smaller limit.
    if (const auto* d = hello.get_if<M::DirectoryHello>())
        return KindRules{limits.request_timeout,
                         d->key.empty() ? limits.keyless_directory_bytes : limits.max_message_bytes, true};
    if (const auto* o = hello.get_if<M::OwnerHello>()) {
        // Naming nothing, the session can only publish new files (and ask small questions).
        const bool unnamed = o->file.empty() && o->owner.empty();
        // Whatever changes it sends are refused unread when publishing needs the key.
        return KindRules{limits.manage_timeout,
                         unnamed ? std::min(limits.unnamed_owner_bytes, limits.max_message_bytes)
                                 : limits.max_message_bytes,
                         true, limits.owner_publish_needs_key};
    }
    if (hello.is<M::CodeHello>()) return KindRules{limits.request_timeout, limits.max_message_bytes, true};
    if (hello.is<M::TeamHello>()) return KindRules{limits.request_timeout, limits.max_message_bytes, true};
    return std::nullopt;
}

// Division rounds down: 65536 reads as "64 KiB", and a limit of one and a half MiB as "1 MiB".
std::string too_large_text(uint64_t limit) {
    if (limit < 1048576)
        return "message too large: this server takes at most " + std::to_string(limit / 1024) +
               " KiB at once here";
    return "message too large: this server takes at most " + std::to_string(limit / 1048576) +
           " MiB at once (a change that big can't be kept here)";
}

RawResult read_raw(net::ws::Reader& reader, net::NetStream& stream, uint64_t limit,
                   std::optional<clock::Instant> deadline) {
    using net::ws::MessageKind;
    using net::ws::ReadError;
    // Set on every call, because the limit before the hello differs from the one after it.
    reader.set_limit(limit);
    for (;;) {
        auto next = reader.next();
        if (!next.ok()) {
            const ReadError& e = next.error();
            switch (e.kind) {
                case ReadError::Kind::TooLarge:
                    return Refusal{too_large_text(limit)};
                case ReadError::Kind::Io:
                    // On a blocking stream the same error is a receive time-out and falls through
                    // to the deadline test below.
                    if (e.io && e.io->kind == net::IoError::Kind::WouldBlock && stream.nonblocking_reads())
                        return Pending{};
                    if (e.io && e.io->kind == net::IoError::Kind::Busy)
                        return Refusal{std::string(net::kBusyReading)};
                    if (deadline && clock::monotonic_now() >= *deadline) return Refusal{"no hello in time"};
                    return Nothing{};
                default:
                    return Nothing{};
            }
        }
        switch (next->kind) {
            case MessageKind::Ping:
            case MessageKind::Pong:
                // Control frames count against the deadline too; otherwise steady pings would keep
                // each receive from timing out and put off the hello for ever.
                if (deadline && clock::monotonic_now() >= *deadline) return Refusal{"no hello in time"};
                continue;
            case MessageKind::Text:
                return Refusal{"only binary messages are spoken here"};
            case MessageKind::Binary:
                break;
        }
        if (auto* account = stream.account()) account->consumed();
        return RawMessage{std::move(next->data), reader.take_pieces()};
    }
}

ReadResult decode_message(ByteSpan data, uint64_t limit, bool values_unread) {
    // Works through its lifetime, so it must stand before the decoding and outlive it.
    const doc::ValuesUnread unread(values_unread);
    auto decoded = net::wire::decode_client(data, limit);
    if (!decoded.ok()) return Refusal{"that message couldn't be read"};
    return ReadMessage{std::move(decoded).value(), data.size(), {}};
}

uint64_t RawMessage::size() const {
    uint64_t n = data.size();
    for (const Bytes& piece : pieces)
        n += piece.size();
    return n;
}

// Joins `data` and then the pieces in order, leaving the message empty. Without pieces the buffer
// is moved, not copied.
Bytes RawMessage::whole() && {
    if (pieces.empty()) return std::move(data);
    Bytes all;
    all.reserve(static_cast<std::size_t>(size()));
    all.insert(all.end(), data.begin(), data.end());
    // Swapping with an empty buffer frees the storage at once, where clear() would keep its
    // capacity while the rest is copied.
    Bytes().swap(data);
    for (Bytes& piece : pieces) {
        all.insert(all.end(), piece.begin(), piece.end());
        Bytes().swap(piece);
    }
    pieces.clear();
    return all;
}

ReadResult read_message(net::ws::Reader& reader, net::NetStream& stream, uint64_t limit,
                        std::optional<clock::Instant> deadline) {
    RawResult raw = read_raw(reader, stream, limit, deadline);
    if (auto* m = std::get_if<RawMessage>(&raw)) {
        if (!m->pieces.empty()) return decode_message(std::move(*m).whole(), limit);
        return decode_message(m->data, limit);
    }
    if (auto* r = std::get_if<Refusal>(&raw)) return std::move(*r);
    if (std::holds_alternative<Pending>(raw)) return Pending{};
    return Nothing{};
}

// A bucket passed in can be shared with other holders, which then spend from the same tokens; a
// null one gives this connection its own, made from the limits.
Pacer::Pacer(uint64_t id, hub::EventSender& hub, const HostingLimits& limits,
             const net::SharedCounter& in_flight, Writer& writer, std::shared_ptr<MessageBudget> messages)
    : id_(id),
      hub_(hub),
      limits_(limits),
      in_flight_(in_flight),
      writer_(writer),
      messages_(messages ? std::move(messages)
                         : std::make_shared<MessageBudget>(limits.message_rate, limits.message_burst)),
      signals_(20.0, 40.0) {}

// True means keep reading. False means the connection is done, with a close offered to the writer
// except when the hub's channel has failed.
bool Pacer::take(ReadResult result) {
    if (std::holds_alternative<Nothing>(result) || std::holds_alternative<Pending>(result)) {
        writer_.offer_close(1000, "");
        return false;
    }
    if (auto* refusal = std::get_if<Refusal>(&result)) {
        close_with(writer_, refusal->text);
        return false;
    }
    auto& msg = std::get<ReadMessage>(result);
    const auto now = clock::monotonic_now();
    if (!messages_->take(now, 1.0)) {
        CV_LOG_INFO(target::kConn,
                    "live session: connection " + std::to_string(id_) + " sends too much; disconnecting it");
        close_with(writer_, "too many messages");
        return false;
    }
    // Tested after the message bucket, so a dropped signal has still cost a message token. The
    // connection itself goes on.
    if (msg.message.is<doc::ClientMessage::Signal>() && !signals_.take(now, 1.0)) {
        CV_LOG_DEBUG(target::kConn, "live session: connection " + std::to_string(id_) +
                                        " sends signals too fast; dropping one");
        return true;
    }
    // Added first and compared after, so connections adding at the same time see each other's
    // bytes. With a limit of 100 and 70 in flight, a message of 40 makes 110, is taken back to 70
    // and refused; one of 30 passes.
    if (in_flight_.add(msg.size) > limits_.in_flight_bytes) {
        in_flight_.sub(msg.size);
        CV_LOG_INFO(target::kConn,
                    "live session: the hub is behind; dropping connection " + std::to_string(id_));
        close_with(writer_, kBusy);
        return false;
    }
    const uint64_t size = msg.size;
    if (is_hub_gone(hub_.send(
            hub::Event{hub::Event::Message{id_, size, std::move(msg.message), std::move(msg.hold)}}))) {
        // The event never reached the hub, so its bytes are given back here. After a successful
        // send they stay counted, and the event carries its size along.
        in_flight_.sub(size);
        return false;
    }
    return true;
}

}  // namespace corvanta::live::conn
