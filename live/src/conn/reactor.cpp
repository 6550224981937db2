/*
 * Reads many connections with a few threads. A caller of Reactor::run puts an Entry from its own
 * stack on one loop's incoming list, wakes that loop through its eventfd and blocks on the entry's
 * semaphore. The loop thread watches the socket with epoll and hands what it reads to the
 * session's pacer, until the pacer declines more, the connection stays silent too long or the loop
 * stops; then it releases the semaphore. The incoming list and the stopping flag are shared under
 * the loop's mutex, while mine, again and next_scan belong to the loop thread.
 */
#include "corvanta/live/conn/reactor.hpp"

#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <deque>
#include <set>

#include "corvanta/base/log.hpp"
#include "corvanta/live/conn/fanout.hpp"

namespace corvanta::live::conn {

namespace {

constexpr std::string_view kTarget = "corvanta_collab_net::hub::conn";
// Messages read from one connection before the others get their turn.
constexpr int kTurnMessages = 64;
// Descriptors ready beyond this number are reported by the next epoll_wait.
constexpr int kMaxEvents = 256;
// The longest wait without looking at the idle connections.
constexpr std::chrono::milliseconds kLongestWait{1000};

}  // namespace

// Lives on the stack of the thread inside Reactor::run, so a pointer to it is good only until done
// is released.
struct Reactor::Entry {
    ReadSession* session = nullptr;
    int fd = -1;
    // Moved forward by each epoll event, but not by the extra turns taken from the again queue.
    clock::Instant deadline{};
    std::binary_semaphore done{0};
};

struct Reactor::Loop {
    int epoll = -1;
    int wake = -1;
    std::mutex mutex;
    std::vector<Entry*> incoming;  // under the mutex
    bool stopping = false;         // under the mutex
    std::thread thread;

    // The loop thread's own.
    std::set<Entry*> mine;
    std::deque<Entry*> again;  // connections with whole messages still buffered
    // May be earlier than needed, since events push deadlines back without touching it; that costs
    // one extra scan and no connection ends early.
    clock::Instant next_scan{};

    ~Loop() {
        if (epoll >= 0) ::close(epoll);
        if (wake >= 0) ::close(wake);
    }

    // The eventfd adds signals up, so several before the loop reads it make one wake-up, and
    // take_incoming then takes the whole list.
    void signal() {
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(wake, &one, sizeof one);
    }

    // The entry must be out of epoll, mine and again before done is released, because its memory
    // goes away with the caller's stack frame. The stream goes back to blocking reads for the
    // connection's thread.
    void finish(Entry* e) {
        ::epoll_ctl(epoll, EPOLL_CTL_DEL, e->fd, nullptr);
        mine.erase(e);
        // scan or stop_all can end a connection that is still waiting for another turn.
        std::erase(again, e);
        e->session->stream.set_nonblocking_reads(false);
        e->session->reader.set_ping_answer({});
        // The connection's thread goes on from here; the entry is not touched again.
        e->done.release();
    }

    // Reads what the connection has; false once it has ended.
    bool service(Entry* e) {
        ReadSession& s = *e->session;
        try {
            for (int turn = 0; turn < kTurnMessages; ++turn) {
                ReadResult r = read_message(s.reader, s.stream, s.limit, std::nullopt);
                // No whole message is left for now; epoll reports the connection when more bytes
                // arrive.
                if (std::holds_alternative<Pending>(r)) return true;
                if (!s.pacer.take(std::move(r))) {
                    finish(e);
                    return false;
                }
            }
        } catch (...) {
            // A failure here (memory) ends this connection only.
            finish(e);
            return false;
        }
        // The turn ran out before Pending. With 100 messages buffered, 64 are handled now and 36
        // in the next turn; epoll knows nothing of bytes already in the reader's buffer, so this
        // queue has to remember them.
        again.push_back(e);
        return true;
    }

    void take_incoming(clock::Instant now) {
        std::vector<Entry*> fresh;
        {
            const std::lock_guard lock(mutex);
            // Swapped out so that the lock is not held while connections are set up and serviced.
            fresh.swap(incoming);
        }
        for (Entry* e : fresh) {
            ReadSession& s = *e->session;
            s.stream.set_nonblocking_reads(true);
            s.reader.set_resumable(true);
            Writer* writer = &s.writer;
            s.reader.set_ping_answer([writer](ByteSpan body) {
                (void)writer->offer(Outgoing{Outgoing::Pong{Bytes(body.begin(), body.end())}});
            });
            e->deadline = now + s.idle;
            // A short idle time brings the scan forward: with the next scan 1000 ms away and 300
            // ms of idle time, it comes in 300 ms.
            next_scan = std::min(next_scan, e->deadline);
            epoll_event ev{};
            // Level-triggered, so bytes left in the socket after a turn are reported again.
            ev.events = EPOLLIN | EPOLLRDHUP;
            ev.data.ptr = e;
            mine.insert(e);
            if (::epoll_ctl(epoll, EPOLL_CTL_ADD, e->fd, &ev) != 0) {
                CV_LOG_WARN(kTarget, "live session: can't watch a connection; ending it");
                (void)s.pacer.take(Nothing{});
                finish(e);
                continue;
            }
            // Messages that came with the hello are already buffered: no event would tell of them.
            service(e);
        }
    }

    // Ends the connections that have been silent past their time.
    void scan(clock::Instant now) {
        next_scan = now + kLongestWait;
        // Collected first, because finish erases from mine and would invalidate the iterator of
        // the loop above.
        std::vector<Entry*> expired;
        for (Entry* e : mine) {
            if (e->deadline <= now) {
                expired.push_back(e);
            } else {
                next_scan = std::min(next_scan, e->deadline);
            }
        }
        for (Entry* e : expired) {
            (void)e->session->pacer.take(Nothing{});
            finish(e);
        }
    }

    void run() {
        pthread_setname_np(pthread_self(), "live-read");
        std::vector<epoll_event> events(kMaxEvents);
        next_scan = clock::monotonic_now() + kLongestWait;
        for (;;) {
            int wait_ms = 0;
            // With turns still owed the wait is 0: epoll is only polled for new events.
            if (again.empty()) {
                // Rounded up, so 0.4 ms left waits 1 ms instead of spinning on zero waits until
                // the scan is due.
                const auto left =
                    std::chrono::ceil<std::chrono::milliseconds>(next_scan - clock::monotonic_now());
                wait_ms = static_cast<int>(std::clamp<int64_t>(left.count(), 0, kLongestWait.count()));
            }
            const int n = ::epoll_wait(epoll, events.data(), kMaxEvents, wait_ms);
            const auto now = clock::monotonic_now();
            if (n < 0 && errno != EINTR) {
                CV_LOG_ERROR(kTarget, "live session: a reading thread can't wait for its connections");
                stop_all();
                return;
            }
            for (int i = 0; i < n; ++i) {
                auto* e = static_cast<Entry*>(events[static_cast<std::size_t>(i)].data.ptr);
                // A null pointer marks the wake eventfd, as registered in the constructor.
                if (e == nullptr) {
                    // Reading resets the counter, or epoll would report it again at once. It comes
                    // before take_incoming, so a connection added after the swap there raises a
                    // fresh event.
                    uint64_t count = 0;
                    [[maybe_unused]] const ssize_t got = ::read(wake, &count, sizeof count);
                    bool stop_now = false;
                    {
                        const std::lock_guard lock(mutex);
                        stop_now = stopping;
                    }
                    if (stop_now) {
                        stop_all();
                        return;
                    }
                    take_incoming(now);
                    continue;
                }
                if (!mine.contains(e)) continue;  // ended earlier in this batch
                e->deadline = now + e->session->idle;
                // service queues it again if needed; without this it could stand in the queue
                // twice.
                std::erase(again, e);
                service(e);
            }
            // Connections that still had whole messages take another turn.
            for (std::size_t k = again.size(); k > 0 && !again.empty(); --k) {
                // The count is taken before the loop, so an entry that service puts back waits
                // until after the next epoll_wait.
                Entry* e = again.front();
                again.pop_front();
                service(e);
            }
            if (now >= next_scan) scan(now);
        }
    }

    // Ends every connection this thread reads (the reactor is going away).
    void stop_all() {
        {
            const std::lock_guard lock(mutex);
            // Set before the last take_incoming: Reactor::run checks the flag under the same
            // mutex, so an entry is either taken below or never queued, and no caller stays
            // blocked.
            stopping = true;
        }
        take_incoming(clock::monotonic_now());
        std::vector<Entry*> all(mine.begin(), mine.end());
        for (Entry* e : all) {
            (void)e->session->pacer.take(Nothing{});
            finish(e);
        }
    }
};

// Any failure ends the set-up with the loops started so far; if there are none, run returns false.
Reactor::Reactor(std::size_t threads) {
    threads = std::max<std::size_t>(threads, 1);
    for (std::size_t i = 0; i < threads; ++i) {
        auto loop = std::make_unique<Loop>();
        loop->epoll = ::epoll_create1(EPOLL_CLOEXEC);
        loop->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (loop->epoll < 0 || loop->wake < 0) break;
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.ptr = nullptr;
        if (::epoll_ctl(loop->epoll, EPOLL_CTL_ADD, loop->wake, &ev) != 0) break;
        try {
            // The address stays the same when the unique_ptr moves into loops_.
            Loop* raw = loop.get();
            loop->thread = std::thread([raw] {
                try {
                    raw->run();
                } catch (...) {
                    // Whatever failed, no connection is left waiting on this thread.
                    try {
                        raw->stop_all();
                    } catch (...) {
                    }
                }
            });
        } catch (...) {
            break;
        }
        loops_.push_back(std::move(loop));
    }
}

Reactor::~Reactor() {
    for (auto& loop : loops_) {
        {
            const std::lock_guard lock(loop->mutex);
            loop->stopping = true;
        }
        // Every loop is told to stop before the first join, so they wind down side by side.
        loop->signal();
    }
    for (auto& loop : loops_) {
        if (loop->thread.joinable()) loop->thread.join();
    }
}

// Blocks until reading has ended and then returns true; false means the session was not taken on.
// The session must stay alive throughout.
bool Reactor::run(ReadSession& session) {
    Loop* loop = nullptr;
    {
        const std::lock_guard lock(mutex_);
        if (loops_.empty()) return false;
        // Loops take turns: with 3 loops, a counter of 4 picks loop 1.
        loop = loops_[next_++ % loops_.size()].get();
    }
    Entry entry;
    entry.session = &session;
    entry.fd = session.stream.fd();
    {
        const std::lock_guard lock(loop->mutex);
        if (loop->stopping) return false;
        loop->incoming.push_back(&entry);
    }
    loop->signal();
    entry.done.acquire();
    return true;
}

}  // namespace corvanta::live::conn
