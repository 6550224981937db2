// A connection's reading, writing and deadlines on its event loop, once it is started: messages read
// in turns and handed to the hub through the pacer (large ones through the decoding lane), the
// queued items written in order as the send gate lets them through, the close frame, its linger and
// the drain, and the time-outs of each phase.
#include "conn/loop_conn.hpp"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "corvanta/base/memory.hpp"

namespace corvanta::live::conn::detail {

namespace {

// Messages read from one connection before the others get their turn.
constexpr int kTurnMessages = 64;
// Items taken from a connection's queue at once, and the pieces handed to one system call.
constexpr std::size_t kTakeItems = 256;
constexpr std::size_t kMaxIov = 128;
// Bytes handed to one send: a send copies all it is given before the thread can be switched, so a
// multi-MiB message would hold the processor, and whoever waits for it, for milliseconds.
constexpr std::size_t kSendSlice = 256 * 1024;
// Bytes one connection writes before the loop's other connections get their turn.
constexpr std::size_t kTurnWriteBytes = 1024 * 1024;
// The reading room a waiting connection may keep.
constexpr std::size_t kKeptRoom = 2048;

}  // namespace

void Conn::read_messages() {
    if (paused || decoding || owing_until != kNever) return;
    turns->start_turn(kTurnBytes);
    for (int turn = 0; turn < kTurnMessages; ++turn) {
        if (waits_for_payment()) return;
        if (sh->in_flight.load() > kHubBehindBytes) {
            paused = true;
            loop.paused.push_back(id);
            // Rung once the hub has taken half of it in (the loop looks again after this pass too).
            loop.owner.gate->wait_for_hub(kHubBehindBytes / 2);
            return;
        }
        RawResult raw = read_raw(*reader, *stream, rules.message_limit, std::nullopt);
        if (std::holds_alternative<Pending>(raw)) {
            if (turns->cut()) return loop.again.push_back(id);
            release_room();
            return;
        }
        ReadResult r;
        if (auto* m = std::get_if<RawMessage>(&raw)) {
            if (m->size() >= kLaneFromBytes) return to_lane(std::move(*m));
            r = decode_message(m->data, rules.message_limit, rules.values_unread);
        } else if (auto* refusal = std::get_if<Refusal>(&raw)) {
            r = std::move(*refusal);
        } else {
            r = Nothing{};
        }
        if (!pacer->take(std::move(r))) return end_reading();
    }
    loop.again.push_back(id);
}

// A connection whose message bucket was charged beyond what it held (for what its messages made the hub
// build) reads nothing more until the bucket holds a message again: its peer waits in the socket's buffer.
bool Conn::waits_for_payment() {
    const clock::Instant now = clock::monotonic_now();
    const auto wait = messages->owing(now);
    if (wait.count() <= 0) return false;
    owing_until = now + wait;
    if (let_go_owing()) return true;
    arm(owing_until);
    release_room();
    return true;
}

// A connection whose reading waits for its debt to be paid back is let go at once when its peer is gone
// (a reset, or its side ended) or its writing is over (a send failed or timed out): the wait is not
// sat out, and nothing its peer sent meanwhile is read.
bool Conn::let_go_owing() {
    if (owing_until == kNever || !(peer_gone || write_done)) return false;
    owing_until = kNever;
    (void)pacer->take(Nothing{});
    end_reading();
    return true;
}

// A large message is decoded on the lane; nothing more is read until its answer is back.
void Conn::to_lane(RawMessage message) {
    decoding = true;
    release_room();
    std::shared_ptr<Mailbox> box = loop.box;
    const uint64_t conn = id;
    loop.owner.lane.submit(
        std::move(message), rules.message_limit,
        [box, conn](ReadResult r) {
            auto answer = std::make_shared<ReadResult>(std::move(r));
            box->post_task([conn, answer](Loop& on) { on.decoded(conn, std::move(*answer)); });
        },
        rules.values_unread);
}

void Conn::take_decoded(ReadResult r) {
    decoding = false;
    if (phase != Phase::Reading) return;
    if (!pacer->take(std::move(r))) return end_reading();
    read_messages();
}

// A waiting connection keeps at most a small buffer: a big one (the first, or one a large message
// grew) is given back.
void Conn::release_room() {
    if (reader->buffer_size() > kKeptRoom) reader->release_buffer();
}

// The read loop is over (what the client is to be told is queued): the hub hears of it. The
// connection's own Writer goes at once: the queue closes once the hub has let go of the client, having
// queued everything it owed it, and the last words follow that.
void Conn::end_reading() {
    (void)hub.send(hub::Event{hub::Event::Left{id}});
    writer.reset();
    begin_ending();
}

void Conn::begin_ending() {
    go_ahead.reset();
    slots.reset();
    counters.reset();
    pacer.reset();
    phase = Phase::Draining;
    drain_until = clock::monotonic_now() + timings().drain;
    arm(drain_until);
    drain();
}

void Conn::drain() {
    for (;;) {
        auto r = stream->read(std::span<uint8_t>(loop.scratch));
        if (r.ok()) {
            if (*r == 0) return drain_over();
            continue;
        }
        const auto k = r.error().kind;
        if (k == net::IoError::Kind::Interrupted) continue;
        if (k != net::IoError::Kind::WouldBlock) return drain_over();
        return;
    }
}

void Conn::drain_over() {
    phase = Phase::Over;
    drain_until = kNever;
    reader.reset();
    // The connection's own Writer goes: once the hub's is gone too, the queue closes.
    writer.reset();
    if (close_written && queue_over && held.empty()) end_writing();
}

void Conn::on_readable() {
    switch (phase) {
        case Phase::Sniff:
            return sniff();
        case Phase::Health:
            return read_health();
        case Phase::Handshake:
            return read_head();
        case Phase::Hello:
            return read_hello();
        case Phase::Reading:
            if (let_go_owing()) return;
            idle_deadline = clock::monotonic_now() + rules.idle_timeout;
            return read_messages();
        case Phase::Draining:
            return drain();
        case Phase::GoAhead:
        case Phase::Over:
            return;
    }
}

// No edge comes after the one that told of the peer's end: from now on every read asks the socket,
// which gives what is left and then the end of the stream.
void Conn::peer_ended() {
    peer_gone = true;
    if (stream) stream->peer_ended();
}

void Conn::on_timer(clock::Instant now) {
    switch (phase) {
        case Phase::Sniff:
        case Phase::Handshake:
            if (now >= start_deadline) {
                if (phase == Phase::Sniff && !peer_address()) return finish();
                phase = Phase::Handshake;
                handshake(net::IoError{net::IoError::Kind::TimedOut, ETIMEDOUT, {}});
            }
            break;
        case Phase::Health:
            if (now >= start_deadline) answer_health();
            break;
        case Phase::Hello:
            if (now >= start_deadline) {
                close_with(*writer, "no hello in time");
                begin_ending();
            }
            break;
        case Phase::Reading:
            if (paused || decoding || owing_until != kNever)
                idle_deadline = std::max(idle_deadline, now + rules.idle_timeout);
            if (now >= idle_deadline) {
                (void)pacer->take(Nothing{});
                end_reading();
            } else if (now >= owing_until) {
                owing_until = kNever;
                read_messages();
            }
            break;
        case Phase::Draining:
            if (now >= drain_until) drain_over();
            break;
        case Phase::GoAhead:
        case Phase::Over:
            break;
    }
    if (finished) return;
    if (stall_deadline != kNever && now >= stall_deadline) write_failed();
    if (close_written && !write_done && now >= linger_until) end_writing();
}

// The next deadline of this connection, armed.
void Conn::rearm() {
    if (finished) return;
    clock::Instant next = kNever;
    switch (phase) {
        case Phase::Sniff:
        case Phase::Health:
        case Phase::Handshake:
        case Phase::Hello:
            next = start_deadline;
            break;
        case Phase::Reading:
            next = std::min(idle_deadline, owing_until);
            break;
        case Phase::Draining:
            next = drain_until;
            break;
        default:
            break;
    }
    next = std::min(next, stall_deadline);
    if (close_written && !write_done) next = std::min(next, linger_until);
    if (next != kNever) arm(next);
}

// A ping is answered right behind the frame being written, and only the latest one not yet begun: a
// newer ping's answer replaces it, so a client that pings and never reads buys no memory.
void Conn::pong(ByteSpan body) {
    if (close_taken || write_done) return;
    Bytes answer = net::ws::encode_frame(net::ws::Role::Server, net::ws::Opcode::Pong, true, body);
    for (std::size_t i = 0; i < std::min<std::size_t>(out.size(), 2); ++i) {
        if (out[i].is_pong && (i > 0 || written == 0)) {
            out[i].own = std::move(answer);
            return;
        }
    }
    Frame f;
    f.own = std::move(answer);
    f.is_pong = true;
    out.insert(out.begin() + (out.empty() ? 0 : 1), std::move(f));
}

void Conn::take_close(uint16_t code, std::string_view reason) {
    Frame f;
    f.own = net::ws::encode_frame(net::ws::Role::Server, net::ws::Opcode::Close, true,
                                  net::ws::close_payload(code, cut_reason(reason)));
    f.is_close = true;
    out.push_back(std::move(f));
    close_taken = true;
}

// Takes queued items into `out` (after the close frame, only to discard them): in order, each once
// the send gate lets it through. The first item that waits for the gate is kept in `held` and the
// rest stay in the queue behind it, so the queue's bound still holds for what waits.
void Conn::take_items() {
    if (!has_queue || write_done) return;
    // Read in this order: a failed flush's drop mark is set before that flush is released, so an
    // item the release lets through is seen with the mark that drops it.
    const uint64_t durable = loop.owner.gate->durable();
    const uint64_t drop = bell ? bell->dropping.load(std::memory_order_acquire) : 0;
    auto dropped = [drop](const Outgoing& o) { return drop != 0 && o.gate >= drop; };
    if (!held.empty() && (close_taken || dropped(held.front()))) held.clear();
    for (std::size_t n = 0;; ++n) {
        while (!held.empty() && (close_written || out.size() < kTakeItems) && held.front().gate <= durable) {
            take_one(std::move(held.front()));
            held.pop_front();
        }
        if (!held.empty()) break;
        if (!close_written && out.size() >= kTakeItems) break;
        if (!close_taken && n > 4 * kTakeItems) break;
        auto item = queue.try_recv();
        if (!item.ok()) {
            if (item.error() == RecvError::Disconnected) queue_over = true;
            break;
        }
        if (close_taken || dropped(*item)) continue;  // nothing goes out after a close frame
        held.push_back(std::move(*item));
    }
    if (!held.empty() && held.front().gate > durable && !in_gated) {
        in_gated = true;
        loop.gated.push_back(id);
    }
    if (queue_over && held.empty()) {
        // Every Writer is gone: the last words, if any, then close with 1000 unless a close is already
        // on its way. After the close frame, the connection is shut down once it has drained what the
        // peer was still sending (a peer cut off while it sends gets a reset instead of the close).
        if (close_written) {
            if (phase == Phase::Draining) return;
            return end_writing();
        }
        while (!close_taken && last_words) {
            auto item = last_queue.try_recv();
            if (!item.ok()) break;
            take_one(std::move(*item));
        }
        if (!close_taken) take_close(1000, "");
    }
}

void Conn::take_one(Outgoing item) {
    if (close_taken) return;
    if (auto* bin = std::get_if<Outgoing::Binary>(&item.v)) {
        Frame f;
        const std::size_t len = bin->bytes ? bin->bytes->size() : 0;
        f.head_len = static_cast<uint8_t>(
            net::ws::server_frame_header(net::ws::Opcode::Binary, len, std::span<uint8_t, 10>(f.head)));
        f.body = std::move(bin->bytes);
        if (!f.body) f.body = std::make_shared<const Bytes>();
        f.charge = std::move(bin->charge);
        f.written = std::move(bin->written);
        out.push_back(std::move(f));
    } else {
        auto& close = std::get<Outgoing::Close>(item.v);
        take_close(close.code, close.reason);
    }
}

void Conn::write_out() {
    if (!has_queue || write_turn_queued) return;
    std::size_t turn_bytes = 0;
    for (;;) {
        if (write_done) return;
        if (out.empty()) {
            take_items();
            if (out.empty() || write_done) {
                stall_deadline = kNever;
                if (!write_done) watch_out(false);
                return;
            }
        }
        if (!writable) return;
        if (turn_bytes >= kTurnWriteBytes) {
            // The rest waits for the loop's next round, after the other connections' events.
            if (!write_turn_queued) {
                write_turn_queued = true;
                loop.writes.push_back(id);
            }
            return;
        }
        std::array<iovec, kMaxIov> iov;
        std::size_t count = 0;
        std::size_t skip = written;
        std::size_t room = kSendSlice;
        for (auto it = out.begin(); it != out.end() && count + 2 <= kMaxIov && room > 0; ++it) {
            const ByteSpan head(it->head.data(), it->head_len);
            const ByteSpan body = it->payload();
            for (ByteSpan part : {head, body}) {
                if (skip >= part.size()) {
                    skip -= part.size();
                    continue;
                }
                if (room == 0) break;
                part = part.subspan(skip, std::min(part.size() - skip, room));
                skip = 0;
                room -= part.size();
                iov[count++] = iovec{const_cast<uint8_t*>(part.data()), part.size()};
            }
            if (it->is_close) break;
        }
        msghdr msg{};
        msg.msg_iov = iov.data();
        msg.msg_iovlen = count;
        const ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                writable = false;
                watch_out(true);
                if (stall_deadline == kNever) {
                    stall_deadline = clock::monotonic_now() + send_timeout;
                    arm(stall_deadline);
                }
                return;
            }
            return write_failed();
        }
        turn_bytes += static_cast<std::size_t>(n);
        advance(static_cast<std::size_t>(n));
        if (write_done) return;
        // Progress: the send time-out starts again.
        stall_deadline = out.empty() ? kNever : clock::monotonic_now() + send_timeout;
    }
}

void Conn::watch_out(bool on) {
    if (on == watching_out) return;
    epoll_event ev{};
    ev.events = (reads_watched ? EPOLLIN | EPOLLRDHUP : 0u) | (on ? EPOLLOUT : 0u) | EPOLLET;
    ev.data.u64 = id;
    if (::epoll_ctl(loop.epoll, EPOLL_CTL_MOD, fd, &ev) == 0) watching_out = on;
}

void Conn::advance(std::size_t n) {
    while (n > 0 && !out.empty()) {
        Frame& f = out.front();
        const std::size_t left = f.size() - written;
        if (n < left) {
            written += n;
            return;
        }
        n -= left;
        written = 0;
        const bool was_close = f.is_close;
        if (f.written) f.written->set_written();
        // A large message (a welcome of a large file) written to its last recipient is freed in the
        // background: unmapping it here would hold up the loop's other connections.
        if (f.body && f.body->size() >= kGentleReleaseFrom && f.body.use_count() == 1)
            free_in_background(std::move(f.body));
        out.pop_front();  // its charges are given back
        if (was_close) return close_sent();
    }
}

void Conn::close_sent() {
    close_written = true;
    out.clear();
    ::shutdown(fd, SHUT_WR);
    linger_until = clock::monotonic_now() + timings().close_linger;
    arm(linger_until);
    take_items();
}

// The writing half is over: later items are dropped and the connection is shut down both ways, so
// its reading ends too.
void Conn::end_writing() {
    if (write_done) return;
    write_done = true;
    stall_deadline = kNever;
    out.clear();
    held.clear();
    queue = OutgoingReceiver();
    net::shutdown_both(socket);
    if (phase == Phase::Hello || phase == Phase::Reading || phase == Phase::Draining) {
        stream->readable();
        on_readable();
    }
}

// After every event: write what can be written, and end the connection once both halves are over.
void Conn::settle() {
    if (finished) return;
    write_out();
    // The hub waits for this connection's queue to empty (what it holds back for a joiner goes then).
    if (bell && bell->drained()) (void)hub.send(hub::Event{hub::Event::Drained{id}});
    if (phase == Phase::Over && (write_done || !has_queue)) return finish();
    rearm();
}

}  // namespace corvanta::live::conn::detail
