// The driver threads' loop, shared by its modes: one epoll set per thread over its clients; each joined
// client sends one edit per interval (open loop: a late round doesn't wait for answers, and a client more
// than an interval behind skips ahead), and every readable socket is drained and handed to the mode's
// frame reader. A client that has sent nothing for kKeepAliveNs says it is still there, as an editor
// does, so that a server's read time-out doesn't let it go between edits an interval apart.
#pragma once

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "outbox.hpp"
#include "series.hpp"

namespace relay {

// Well inside a live session's read time-out on this server (45 s); 30 s is also when y-websocket pings.
constexpr int64_t kKeepAliveNs = 30'000'000'000;

// What the loop needs of a client; the modes' clients add their own state.
struct DrivenClient {
    int fd = -1;
    std::vector<uint8_t> in;
    std::vector<uint8_t> out;  // written as the server takes it
    int64_t next_send = 0;
    int64_t last_out = 0;  // when it last sent an edit or a keep-alive
    bool joined = false;
    bool dead = false;
    bool watch_out = false;
    bool slow = false;  // once joined, neither reads nor sends: a reader that can't keep up
};

// `C` is a DrivenClient.
// `send(C&, now)` queues one edit and `keep_alive(C&)` a message that only says the client is there
// (false from either: the connection failed); `take(C&, at)` reads the whole frames in `in` (false: the
// server closed).
template <class C, class Send, class KeepAlive, class Take>
void drive_clients(const std::vector<C*>& mine, int64_t interval, const std::atomic<bool>& stop, Send&& send,
                   KeepAlive&& keep_alive, Take&& take, uint64_t& closed) {
    const int ep = ::epoll_create1(EPOLL_CLOEXEC);
    if (ep < 0) return;
    // The first sends are spread evenly over one interval from now. Joining many clients takes longer
    // than an interval, so the times set while joining are all past by now; sending each at once and
    // then every interval would make every client send in the same instant, a burst each interval.
    {
        const int64_t start = now_ns();
        const auto n = static_cast<int64_t>(std::max<std::size_t>(mine.size(), 1));
        for (std::size_t k = 0; k < mine.size(); ++k) {
            mine[k]->next_send = start + static_cast<int64_t>(k) * interval / n;
            mine[k]->last_out = start;
        }
    }
    auto watch = [&](C& c) {
        if (c.dead) return;
        const bool want = !c.out.empty();
        if (want == c.watch_out) return;
        epoll_event ev{};
        ev.events = EPOLLIN | (want ? EPOLLOUT : 0u);
        ev.data.ptr = &c;
        ::epoll_ctl(ep, EPOLL_CTL_MOD, c.fd, &ev);
        c.watch_out = want;
    };
    auto drop = [&](C& c) {
        if (!c.dead) ++closed;
        c.dead = true;
        ::epoll_ctl(ep, EPOLL_CTL_DEL, c.fd, nullptr);
    };
    for (auto* c : mine) {
        if (c->slow) continue;
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.ptr = c;
        if (c->dead || ::epoll_ctl(ep, EPOLL_CTL_ADD, c->fd, &ev) != 0) c->dead = true;
        c->watch_out = false;
    }
    std::vector<epoll_event> events(512);
    std::vector<uint8_t> buf(1 << 16);
    int64_t due = 0;
    while (!stop.load(std::memory_order_relaxed)) {
        const int64_t now = now_ns();
        if (now >= due) {
            due = now + 10'000'000;
            for (auto* c : mine) {
                if (c->dead || !c->joined || c->slow) continue;
                if (c->next_send <= now) {
                    if (!send(*c, now)) {
                        drop(*c);
                        continue;
                    }
                    c->last_out = now;
                    c->next_send += interval;
                    if (c->next_send < now) c->next_send = now + interval;  // fell behind
                    watch(*c);
                } else if (now - c->last_out >= kKeepAliveNs) {
                    if (!keep_alive(*c)) {
                        drop(*c);
                        continue;
                    }
                    c->last_out = now;
                    watch(*c);
                }
                due = std::min({due, c->next_send, c->last_out + kKeepAliveNs});
            }
        }
        const int wait_ms = static_cast<int>(std::max<int64_t>(0, (due - now_ns() + 999'999) / 1'000'000));
        const int n = ::epoll_wait(ep, events.data(), static_cast<int>(events.size()), wait_ms);
        for (int i = 0; i < n; ++i) {
            C& c = *static_cast<C*>(events[static_cast<size_t>(i)].data.ptr);
            if (c.dead) continue;
            const uint32_t what = events[static_cast<size_t>(i)].events;
            if ((what & EPOLLOUT) && !flush_out(c.fd, c.out)) {
                drop(c);
                continue;
            }
            if (what & (EPOLLIN | EPOLLHUP | EPOLLERR)) {
                bool open = true;
                for (int reads = 0; reads < 16; ++reads) {
                    const ssize_t got = ::recv(c.fd, buf.data(), buf.size(), MSG_DONTWAIT);
                    if (got > 0) {
                        c.in.insert(c.in.end(), buf.begin(), buf.begin() + got);
                        if (static_cast<size_t>(got) < buf.size()) break;
                        continue;
                    }
                    if (got < 0 && errno == EINTR) continue;
                    if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) open = false;
                    break;
                }
                if (!c.in.empty() && !take(c, now_ns())) open = false;
                if (!open) {
                    drop(c);
                    continue;
                }
            }
            watch(c);
        }
    }
    ::close(ep);
}

// Deals the clients out round-robin to up to `threads` threads (at least one), each running
// `run(mine, stop)`, for the run's window; then stops and joins the threads and closes the clients'
// sockets. Gives the window.
template <class C, class Run>
Window run_threads(const std::vector<std::unique_ptr<C>>& clients, int threads, const RunShape& shape,
                   int64_t origin, Run&& run) {
    std::atomic<bool> stop{false};
    std::vector<std::thread> running;
    const int t = std::min<int>(std::max(1, threads), static_cast<int>(clients.size()));
    for (int i = 0; i < t; ++i) {
        std::vector<C*> mine;
        for (size_t k = static_cast<size_t>(i); k < clients.size(); k += static_cast<size_t>(t))
            mine.push_back(clients[k].get());
        running.emplace_back([&, mine] {
            try {
                run(mine, stop);
            } catch (...) {
            }
        });
    }
    const Window window = run_window(shape, origin);
    stop = true;
    for (auto& th : running)
        th.join();
    for (auto& c : clients)
        ::close(c->fd);
    return window;
}

}  // namespace relay
