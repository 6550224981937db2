// The event loops: every connection from accept to close, on a few threads.
//
// Each loop is one thread waiting in epoll on its connections (edge-triggered, every socket
// non-blocking), on an eventfd through which others hand it work, and on the listening socket. A
// connection is a state object owned by one loop; only that loop's thread touches it. The hub reaches a
// connection through its Writer (a bounded queue) and the connection's doorbell, which posts the
// connection's id to its loop's mailbox; the loop then takes the queued items and writes them.
//
// What a peer observes follows the connection's rules exactly: the hello deadline from accept (for
// the health check's head too), the idle time-out of each session kind, the send time-out (a send
#include "corvanta/live/conn/loops.hpp"
#include "corvanta/base/log_targets.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "conn/loop_conn.hpp"
#include "corvanta/base/log.hpp"

namespace corvanta::live::conn {

namespace detail {

namespace {

constexpr uint64_t kMailboxKey = 0;
constexpr uint64_t kListenKey = UINT64_MAX;
constexpr int kMaxEvents = 256;
// Connections accepted at one readiness of the listener before the loop looks at the others.
constexpr int kTurnAccepts = 64;
// The longest sleep epoll_wait takes at once (about 24 days): a timer further off is looked at again then.
constexpr int64_t kLongestWaitMs = std::numeric_limits<int32_t>::max();

int affinity_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    int cpus = 0;
    if (::sched_getaffinity(0, sizeof set, &set) == 0) cpus = CPU_COUNT(&set);
    if (cpus <= 0) cpus = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    return cpus;
}

}  // namespace

bool Loop::hub_caught_up() const {
    for (uint64_t id : paused) {
        auto it = conns.find(id);
        if (it != conns.end()) return it->second->sh->in_flight.load() <= kHubBehindBytes / 2;
    }
    return true;
}

Loop::~Loop() {
    conns.clear();
    if (epoll >= 0) ::close(epoll);
}

void Loop::settle(uint64_t id) {
    auto it = conns.find(id);
    if (it == conns.end()) return;
    Conn& c = *it->second;
    try {
        c.settle();
    } catch (...) {
        c.finish();
    }
    if (c.finished) {
        ::epoll_ctl(epoll, EPOLL_CTL_DEL, c.fd, nullptr);
        conns.erase(it);
    }
}

void Loop::adopt(net::Socket socket, uint64_t id, LiveGuard live, std::shared_ptr<const Shared> shared) {
    auto conn = std::make_unique<Conn>(*this, id, std::move(shared), std::move(socket), std::move(live));
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
    ev.data.u64 = id;
    if (::epoll_ctl(epoll, EPOLL_CTL_ADD, conn->fd, &ev) != 0) return;  // closed with its live count
    Conn& c = *conn;
    conns.emplace(id, std::move(conn));
    try {
        c.start();
    } catch (...) {
        c.finish();
    }
    settle(id);
}

void Loop::decoded(uint64_t id, ReadResult r) {
    auto it = conns.find(id);
    if (it == conns.end()) return;
    try {
        it->second->take_decoded(std::move(r));
    } catch (...) {
        it->second->finish();
    }
    settle(id);
}

void Loop::adopt_writer(std::unique_ptr<Conn> conn) {
    epoll_event ev{};
    ev.events = EPOLLET;
    ev.data.u64 = conn->id;
    conn->reads_watched = false;
    if (::epoll_ctl(epoll, EPOLL_CTL_ADD, conn->fd, &ev) != 0) return;
    const uint64_t id = conn->id;
    conns.emplace(id, std::move(conn));
    settle(id);
}

void Loop::watch_listener(bool on) {
    if (!listening) return;
    if (on) {
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLEXCLUSIVE;
        ev.data.u64 = kListenKey;
        (void)::epoll_ctl(epoll, EPOLL_CTL_ADD, listening->fd, &ev);
    } else {
        (void)::epoll_ctl(epoll, EPOLL_CTL_DEL, listening->fd, nullptr);
    }
}

void Loop::accept_ready() {
    if (!listening) return;
    const std::shared_ptr<Listening> l = listening;
    const Shared& sh = *l->shared;
    for (int turn = 0; turn < kTurnAccepts; ++turn) {
        const int fd = ::accept4(l->fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        const int err = errno;
        if (fd < 0 && (err == EAGAIN || err == EWOULDBLOCK)) return;
        if (fd < 0 && err == EINTR) continue;
        net::Socket socket(fd);
        if (l->stop.load()) {
            socket.close();
            watch_listener(false);
            listening.reset();
            return;
        }
        if (fd < 0) {
            CV_LOG_WARN(target::kConn, std::string("live session: accept failed: ") + std::strerror(err));
            watch_listener(false);
            accept_resume = clock::monotonic_now() + sh.timings.accept_pause;
            return;
        }
        // Counted before it is weighed against the cap, so that loops accepting at once can't each let
        // one through past it; a refused one gives its place back as its guard ends.
        net::SharedCounter live_count = sh.live;
        const uint64_t live_now = live_count.add(1);
        LiveGuard guard(live_count, sh.none_live);
        if (live_now > sh.limits.max_connections) {
            CV_LOG_INFO(target::kConn, "live session: too many connections; refusing one");
            continue;
        }
        const uint64_t id = ++l->next_id;
        Loop& target = *owner.loops[id % owner.loops.size()];
        if (&target == this) {
            adopt(std::move(socket), id, std::move(guard), l->shared);
            continue;
        }
        struct Start {
            net::Socket socket;
            LiveGuard guard;
        };
        auto start = std::make_shared<Start>(Start{std::move(socket), std::move(guard)});
        target.box->post_task([start, id, shared = l->shared](Loop& on) {
            on.adopt(std::move(start->socket), id, std::move(start->guard), shared);
        });
    }
}

void Loop::settle_listed(std::vector<uint64_t>& list, bool Conn::*listed) {
    std::vector<uint64_t> taken;
    taken.swap(list);
    for (uint64_t id : taken) {
        auto it = conns.find(id);
        if (it == conns.end()) continue;
        (*it->second).*listed = false;
        settle(id);
    }
}

void Loop::handle_mailbox() {
    uint64_t count = 0;
    [[maybe_unused]] const ssize_t got = ::read(box->efd, &count, sizeof count);
    std::vector<uint64_t> ids;
    std::vector<std::function<void(Loop&)>> tasks;
    bool gate = false;
    {
        const std::lock_guard lock(box->mutex);
        ids.swap(box->ids);
        tasks.swap(box->tasks);
        gate = std::exchange(box->gate, false);
        box->signaled = false;
    }
    // The send gate let more through: the connections waiting for it write on.
    if (gate) settle_listed(gated, &Conn::in_gated);
    for (auto& task : tasks) {
        try {
            task(*this);
        } catch (...) {
        }
    }
    for (uint64_t id : ids) {
        auto it = conns.find(id);
        if (it == conns.end()) continue;
        Conn& c = *it->second;
        // Cleared by an exchange, not a store: a ring that found the flag still set must be one this
        // loop sees (the flush's mark read below), so the clearing may not come after that read.
        if (c.bell) (void)c.bell->rung.exchange(false, std::memory_order_acq_rel);
        try {
            c.check_go_ahead();
        } catch (...) {
            c.finish();
        }
        settle(id);
    }
}

void Loop::end_all() {
    for (auto& [id, c] : conns) {
        ::epoll_ctl(epoll, EPOLL_CTL_DEL, c->fd, nullptr);
        net::shutdown_both(c->socket);
    }
    conns.clear();
    if (listening) {
        watch_listener(false);
        std::exchange(listening, nullptr)->let_go();
    }
}

void Loop::run() {
    const std::string name = "loop-" + std::to_string(index);
    pthread_setname_np(pthread_self(), name.c_str());
    std::vector<epoll_event> events(kMaxEvents);
    while (!stopping) {
        bulk_left = kBulkBytesPerPass;
        int wait_ms = 0;
        if (again.empty() && writes.empty()) {
            // With no timer the loop sleeps until a connection, the listener or its mailbox wakes it (the
            // stop comes through the mailbox). Paused connections wait for the hub's ring
            // (SendGate::taken_in), not for a timer.
            std::optional<clock::Instant> next;
            if (!timers.empty()) next = timers.top().first;
            if (accept_resume) next = next ? std::min(*next, *accept_resume) : *accept_resume;
            if (!next) {
                wait_ms = -1;
            } else {
                const auto left =
                    std::chrono::ceil<std::chrono::milliseconds>(*next - clock::monotonic_now());
                wait_ms = static_cast<int>(std::clamp<int64_t>(left.count(), 0, kLongestWaitMs));
            }
        }
        const int n = ::epoll_wait(epoll, events.data(), kMaxEvents, wait_ms);
        if (n < 0 && errno != EINTR) {
            CV_LOG_ERROR(target::kConn, "live session: an event loop can't wait for its connections");
            break;
        }
        for (int i = 0; i < n; ++i) {
            const epoll_event& ev = events[static_cast<std::size_t>(i)];
            const uint64_t key = ev.data.u64;
            if (key == kMailboxKey) {
                handle_mailbox();
                continue;
            }
            if (key == kListenKey) {
                try {
                    accept_ready();
                } catch (...) {
                    // Out of memory: the connection being accepted is dropped.
                }
                continue;
            }
            auto it = conns.find(key);
            if (it == conns.end()) continue;
            Conn& c = *it->second;
            try {
                if (ev.events & (EPOLLOUT | EPOLLHUP | EPOLLERR)) c.writable = true;
                if (ev.events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) {
                    if (c.stream) c.stream->readable();
                    if (ev.events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) c.peer_ended();
                    c.on_readable();
                }
            } catch (...) {
                c.finish();
            }
            settle(key);
        }
        // Connections that stopped writing at the end of their turn write on.
        settle_listed(writes, &Conn::write_turn_queued);
        // Connections that still had whole messages take another turn.
        std::vector<uint64_t> turn;
        turn.swap(again);
        for (uint64_t id : turn) {
            auto it = conns.find(id);
            if (it == conns.end()) continue;
            Conn& c = *it->second;
            try {
                if (c.phase == Phase::Reading) c.read_messages();
                if (c.phase == Phase::Hello) c.read_hello();
            } catch (...) {
                c.finish();
            }
            settle(id);
        }
        // Asked again on every pass while a connection waits: a ring that came while the hub was behind
        // again is not the last one.
        if (!paused.empty()) owner.gate->wait_for_hub(kHubBehindBytes / 2);
        if (!paused.empty() && hub_caught_up()) {
            std::vector<uint64_t> resumed;
            resumed.swap(paused);
            for (uint64_t id : resumed) {
                auto it = conns.find(id);
                if (it == conns.end()) continue;
                Conn& c = *it->second;
                c.paused = false;
                try {
                    if (c.phase == Phase::Reading) {
                        c.idle_deadline = clock::monotonic_now() + c.rules.idle_timeout;
                        c.read_messages();
                    }
                } catch (...) {
                    c.finish();
                }
                settle(id);
            }
        }
        const auto now = clock::monotonic_now();
        while (!timers.empty() && timers.top().first <= now) {
            const auto [at, id] = timers.top();
            timers.pop();
            auto it = conns.find(id);
            if (it == conns.end() || it->second->armed != at) continue;
            Conn& c = *it->second;
            c.armed = kNever;
            try {
                c.on_timer(now);
            } catch (...) {
                c.finish();
            }
            settle(id);
        }
        if (accept_resume && now >= *accept_resume) {
            accept_resume.reset();
            watch_listener(true);
        }
    }
    end_all();
}

}  // namespace detail

std::size_t loop_threads() {
    return static_cast<std::size_t>(std::clamp(detail::affinity_cpus(), 1, 16));
}

Loops::Loops(std::size_t threads) : impl_(std::make_unique<Impl>()) {
    threads = std::max<std::size_t>(threads, 1);
    for (std::size_t i = 0; i < threads; ++i) {
        auto loop = std::make_unique<detail::Loop>(*impl_, i);
        loop->epoll = ::epoll_create1(EPOLL_CLOEXEC);
        const int efd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (loop->epoll < 0 || efd < 0) {
            if (efd >= 0) ::close(efd);
            break;
        }
        loop->box = std::make_shared<detail::Mailbox>(efd);
        impl_->gate->add_bell(std::make_shared<detail::GateBell>(loop->box));
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = detail::kMailboxKey;
        if (::epoll_ctl(loop->epoll, EPOLL_CTL_ADD, efd, &ev) != 0) break;
        impl_->loops.push_back(std::move(loop));
    }
    // The threads start once the table of loops stands: a loop hands connections to the others.
    for (auto& loop : impl_->loops) {
        detail::Loop* raw = loop.get();
        try {
            loop->thread = std::thread([raw] {
                try {
                    raw->run();
                } catch (...) {
                    // Whatever failed, this loop's connections are ended rather than left hanging.
                    try {
                        raw->end_all();
                    } catch (...) {
                    }
                }
            });
        } catch (...) {
            // Without its thread the loop takes no work: see below.
        }
    }
    std::erase_if(impl_->loops, [](const std::unique_ptr<detail::Loop>& l) { return !l->thread.joinable(); });
}

Loops::~Loops() {
    for (auto& loop : impl_->loops)
        loop->box->post_task([](detail::Loop& l) { l.stopping = true; });
    for (auto& loop : impl_->loops) {
        if (loop->thread.joinable()) loop->thread.join();
    }
}

std::size_t Loops::size() const {
    return impl_->loops.size();
}

std::shared_ptr<SendGate> Loops::gate() const {
    return impl_->gate;
}

void Loops::listen(int listener, const Shared& shared) {
    auto l = std::make_shared<detail::Listening>();
    l->fd = listener;
    l->loops = impl_->loops.size();
    auto kept = std::make_shared<Shared>(shared);
    kept->loops.reset();  // the connections don't hold their loops
    l->shared = std::move(kept);
    const int flags = ::fcntl(listener, F_GETFL);
    if (flags >= 0) (void)::fcntl(listener, F_SETFL, flags | O_NONBLOCK);
    impl_->listening = l;
    for (auto& loop : impl_->loops) {
        loop->box->post_task([l](detail::Loop& on) {
            on.listening = l;
            on.watch_listener(true);
        });
    }
}

void Loops::stop_listening() {
    const std::shared_ptr<detail::Listening> l = std::exchange(impl_->listening, nullptr);
    if (!l) return;
    l->stop.store(true);
    // Every loop lets go of the listener before it is closed.
    for (auto& loop : impl_->loops) {
        loop->box->post_task([l](detail::Loop& on) {
            if (on.listening == l) {
                on.watch_listener(false);
                on.listening.reset();
            }
            on.accept_resume.reset();
            l->let_go();
        });
    }
    (void)l->all_removed.wait_until(std::chrono::steady_clock::now() + std::chrono::seconds(5));
}

std::shared_ptr<Doorbell> write_on_loop(Loops& loops, net::Socket socket, OutgoingReceiver queue,
                                        const Timings& timings, std::chrono::milliseconds send_timeout) {
    auto& impl = loops.impl();
    const uint64_t id = ++impl.next_writer_id;
    detail::Loop& loop = *impl.loops[id % impl.loops.size()];
    auto shared = std::make_shared<Shared>();
    shared->timings = timings;
    const int flags = ::fcntl(socket.fd(), F_GETFL);
    if (flags >= 0) (void)::fcntl(socket.fd(), F_SETFL, flags | O_NONBLOCK);
    auto conn =
        std::make_unique<detail::Conn>(loop, id, std::move(shared), std::move(socket), detail::LiveGuard());
    conn->phase = detail::Phase::Over;
    conn->send_timeout = send_timeout;
    conn->bell = std::make_shared<detail::ConnBell>(loop.box, id);
    conn->queue = std::move(queue);
    conn->has_queue = true;
    std::shared_ptr<Doorbell> bell = conn->bell;
    struct Hold {
        std::unique_ptr<detail::Conn> conn;
    };
    auto hold = std::make_shared<Hold>(Hold{std::move(conn)});
    loop.box->post_task([hold](detail::Loop& on) { on.adopt_writer(std::move(hold->conn)); });
    return bell;
}

}  // namespace corvanta::live::conn
