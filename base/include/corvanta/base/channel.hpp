// Channels between threads: bounded and unbounded multi-producer multi-consumer queues, and one-shot
// channels, built on std::mutex and std::condition_variable.
//
// Ends are handles. Senders (and receivers) may be copied; the channel closes from either side when
// the last handle of that side is gone:
// - no receiver left: every send fails and hands the value back; queued items are released at once;
// - no sender left: receivers still take what is queued, then get RecvError::Disconnected.
// Items are always destroyed outside the channel's lock, so an item may itself hold channel ends.
//
// Which calls block: Sender::send (while the channel is full), Sender::send_until (until its deadline),
// Receiver::recv, Receiver::recv_until/recv_for, OneshotReceiver::recv and OneshotReceiver::recv_until.
// Never blocking: Sender::try_send, Sender::try_send_quietly, Receiver::try_recv, OneshotSender::send,
// OneshotReceiver::try_recv and every query.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "corvanta/base/result.hpp"

namespace corvanta {

enum class RecvError {
    Empty,         // try_recv: nothing queued right now
    Timeout,       // the deadline passed with nothing queued
    Disconnected,  // nothing queued and no sender is left
};

// A blocking send failed because no receiver is left; the value comes back.
template <class T>
struct SendError {
    T value;
};

enum class TrySendErrorKind { Full, Disconnected };

template <class T>
struct TrySendError {
    TrySendErrorKind kind;
    T value;
};

namespace detail {

template <class T>
struct ChannelState {
    explicit ChannelState(std::size_t cap) : capacity(cap) {}
    std::mutex mutex;
    std::condition_variable not_empty;
    std::condition_variable not_full;
    std::deque<T> queue;
    const std::size_t capacity;
    std::size_t senders = 1;
    std::size_t receivers = 1;
};

}  // namespace detail

template <class T>
class Receiver;

template <class T>
class Sender {
  public:
    Sender() = default;
    Sender(const Sender& o) : s_(o.s_) {
        if (s_) {
            const std::lock_guard lock(s_->mutex);
            ++s_->senders;
        }
    }
    Sender(Sender&& o) noexcept = default;
    Sender& operator=(const Sender& o) {
        if (this != &o) *this = Sender(o);
        return *this;
    }
    Sender& operator=(Sender&& o) noexcept {
        if (this != &o) {
            release();
            s_ = std::move(o.s_);
        }
        return *this;
    }
    ~Sender() { release(); }

    // Waits while the channel is full. Fails only when no receiver is left.
    Result<void, SendError<T>> send(T value) {
        if (!s_) return Err{SendError<T>{std::move(value)}};
        std::unique_lock lock(s_->mutex);
        s_->not_full.wait(lock, [&] { return s_->receivers == 0 || s_->queue.size() < s_->capacity; });
        if (s_->receivers == 0) return Err{SendError<T>{std::move(value)}};
        s_->queue.push_back(std::move(value));
        lock.unlock();
        s_->not_empty.notify_one();
        return {};
    }

    // Waits while the channel is full, at most until `deadline` (monotonic clock): Full when the deadline
    // passes first, Disconnected when no receiver is left.
    Result<void, TrySendError<T>> send_until(T value, std::chrono::steady_clock::time_point deadline) {
        if (!s_) return Err{TrySendError<T>{TrySendErrorKind::Disconnected, std::move(value)}};
        std::unique_lock lock(s_->mutex);
        const bool room = s_->not_full.wait_until(
            lock, deadline, [&] { return s_->receivers == 0 || s_->queue.size() < s_->capacity; });
        if (s_->receivers == 0) return Err{TrySendError<T>{TrySendErrorKind::Disconnected, std::move(value)}};
        if (!room) return Err{TrySendError<T>{TrySendErrorKind::Full, std::move(value)}};
        s_->queue.push_back(std::move(value));
        lock.unlock();
        s_->not_empty.notify_one();
        return {};
    }

    // Never waits: fails with Full when the channel is at capacity, Disconnected when no receiver is
    // left (checked first).
    Result<void, TrySendError<T>> try_send(T value) {
        auto sent = try_send_quietly(std::move(value));
        if (sent.ok()) s_->not_empty.notify_one();
        return sent;
    }

    // As try_send, but a receiver waiting for an item is not woken: it takes this one with the next
    // item that wakes it, or once `wake` is called. For news that may wait for the receiver's next turn.
    Result<void, TrySendError<T>> try_send_quietly(T value) {
        if (!s_) return Err{TrySendError<T>{TrySendErrorKind::Disconnected, std::move(value)}};
        const std::lock_guard lock(s_->mutex);
        if (s_->receivers == 0) return Err{TrySendError<T>{TrySendErrorKind::Disconnected, std::move(value)}};
        if (s_->queue.size() >= s_->capacity)
            return Err{TrySendError<T>{TrySendErrorKind::Full, std::move(value)}};
        s_->queue.push_back(std::move(value));
        return {};
    }

    // Wakes a receiver waiting for an item (one queued quietly is then taken).
    void wake() {
        if (s_) s_->not_empty.notify_one();
    }

    // Whether no receiver is left (a later send would fail).
    bool is_disconnected() const {
        if (!s_) return true;
        const std::lock_guard lock(s_->mutex);
        return s_->receivers == 0;
    }

  private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> bounded_channel(std::size_t capacity);
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> unbounded_channel();
    friend class Receiver<T>;
    // Adopts a sender already counted.
    explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {}

    void release() {
        if (!s_) return;
        bool last;
        {
            const std::lock_guard lock(s_->mutex);
            last = --s_->senders == 0;
        }
        if (last) s_->not_empty.notify_all();
        s_.reset();
    }

    std::shared_ptr<detail::ChannelState<T>> s_;
};

template <class T>
class Receiver {
  public:
    Receiver() = default;
    Receiver(const Receiver& o) : s_(o.s_) {
        if (s_) {
            const std::lock_guard lock(s_->mutex);
            ++s_->receivers;
        }
    }
    Receiver(Receiver&& o) noexcept = default;
    Receiver& operator=(const Receiver& o) {
        if (this != &o) *this = Receiver(o);
        return *this;
    }
    Receiver& operator=(Receiver&& o) noexcept {
        if (this != &o) {
            release();
            s_ = std::move(o.s_);
        }
        return *this;
    }
    ~Receiver() { release(); }

    // Waits for an item; Disconnected once the queue is empty and no sender is left.
    Result<T, RecvError> recv() {
        if (!s_) return Err{RecvError::Disconnected};
        std::unique_lock lock(s_->mutex);
        s_->not_empty.wait(lock, [&] { return !s_->queue.empty() || s_->senders == 0; });
        return take(lock);
    }

    // Waits at most until `deadline` (monotonic clock); Timeout when it passes with nothing queued.
    Result<T, RecvError> recv_until(std::chrono::steady_clock::time_point deadline) {
        if (!s_) return Err{RecvError::Disconnected};
        std::unique_lock lock(s_->mutex);
        const bool ready =
            s_->not_empty.wait_until(lock, deadline, [&] { return !s_->queue.empty() || s_->senders == 0; });
        if (!ready) return Err{RecvError::Timeout};
        return take(lock);
    }

    template <class Rep, class Period>
    Result<T, RecvError> recv_for(std::chrono::duration<Rep, Period> timeout) {
        return recv_until(std::chrono::steady_clock::now() + timeout);
    }

    // Never waits: Empty when nothing is queued but a sender is left.
    Result<T, RecvError> try_recv() {
        if (!s_) return Err{RecvError::Disconnected};
        std::unique_lock lock(s_->mutex);
        if (s_->queue.empty()) return Err{s_->senders == 0 ? RecvError::Disconnected : RecvError::Empty};
        return take(lock);
    }

    std::size_t queued() const {
        if (!s_) return 0;
        const std::lock_guard lock(s_->mutex);
        return s_->queue.size();
    }

    // Another sending end, made while a sender is still held elsewhere, so that the receiving side can
    // hand one to work that answers later. Once every sender is gone the channel stays closed: this
    // then gives an empty sender, whose sends fail.
    Sender<T> sender() const {
        if (!s_) return {};
        {
            const std::lock_guard lock(s_->mutex);
            if (s_->senders == 0) return {};
            ++s_->senders;
        }
        return Sender<T>(s_);
    }

  private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> bounded_channel(std::size_t capacity);
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> unbounded_channel();
    explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {}

    Result<T, RecvError> take(std::unique_lock<std::mutex>& lock) {
        if (s_->queue.empty()) return Err{RecvError::Disconnected};
        T value = std::move(s_->queue.front());
        s_->queue.pop_front();
        lock.unlock();
        s_->not_full.notify_one();
        return value;
    }

    void release() {
        if (!s_) return;
        std::deque<T> dropped;
        bool last;
        {
            const std::lock_guard lock(s_->mutex);
            last = --s_->receivers == 0;
            if (last) dropped.swap(s_->queue);
        }
        if (last) s_->not_full.notify_all();
        s_.reset();
        // `dropped` is destroyed here, outside the lock.
    }

    std::shared_ptr<detail::ChannelState<T>> s_;
};

// A channel holding at most `capacity` items (at least 1).
template <class T>
std::pair<Sender<T>, Receiver<T>> bounded_channel(std::size_t capacity) {
    auto s = std::make_shared<detail::ChannelState<T>>(capacity == 0 ? 1 : capacity);
    return {Sender<T>(s), Receiver<T>(s)};
}

// A channel without a limit on queued items: sends never wait and never report Full.
template <class T>
std::pair<Sender<T>, Receiver<T>> unbounded_channel() {
    auto s = std::make_shared<detail::ChannelState<T>>(std::numeric_limits<std::size_t>::max());
    return {Sender<T>(s), Receiver<T>(s)};
}

namespace detail {

template <class T>
struct OneshotState {
    std::mutex mutex;
    std::condition_variable ready;
    std::optional<T> value;
    bool sender_alive = true;
    bool receiver_alive = true;
};

}  // namespace detail

template <class T>
class OneshotReceiver;

// The sending end of a one-shot channel: one value at most. Dropping it unsent disconnects the
// receiver.
template <class T>
class OneshotSender {
  public:
    OneshotSender() = default;
    OneshotSender(OneshotSender&&) noexcept = default;
    OneshotSender& operator=(OneshotSender&& o) noexcept {
        if (this != &o) {
            release();
            s_ = std::move(o.s_);
        }
        return *this;
    }
    ~OneshotSender() { release(); }

    // Delivers the value and gives up the sending end; fails when the receiver is gone (or the end was
    // already used).
    Result<void, SendError<T>> send(T value) {
        if (!s_) return Err{SendError<T>{std::move(value)}};
        auto s = std::move(s_);
        std::unique_lock lock(s->mutex);
        s->sender_alive = false;
        if (!s->receiver_alive) return Err{SendError<T>{std::move(value)}};
        s->value.emplace(std::move(value));
        lock.unlock();
        s->ready.notify_all();
        return {};
    }

  private:
    template <class U>
    friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot_channel();
    explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> s) : s_(std::move(s)) {}

    void release() {
        if (!s_) return;
        {
            const std::lock_guard lock(s_->mutex);
            s_->sender_alive = false;
        }
        s_->ready.notify_all();
        s_.reset();
    }

    std::shared_ptr<detail::OneshotState<T>> s_;
};

template <class T>
class OneshotReceiver {
  public:
    OneshotReceiver() = default;
    OneshotReceiver(OneshotReceiver&&) noexcept = default;
    OneshotReceiver& operator=(OneshotReceiver&& o) noexcept {
        if (this != &o) {
            release();
            s_ = std::move(o.s_);
        }
        return *this;
    }
    ~OneshotReceiver() { release(); }

    // Waits for the value; Disconnected when the sender went away without sending (or the value was
    // already taken).
    Result<T, RecvError> recv() {
        if (!s_) return Err{RecvError::Disconnected};
        std::unique_lock lock(s_->mutex);
        s_->ready.wait(lock, [&] { return s_->value.has_value() || !s_->sender_alive; });
        return take();
    }

    Result<T, RecvError> recv_until(std::chrono::steady_clock::time_point deadline) {
        if (!s_) return Err{RecvError::Disconnected};
        std::unique_lock lock(s_->mutex);
        if (!s_->ready.wait_until(lock, deadline,
                                  [&] { return s_->value.has_value() || !s_->sender_alive; })) {
            return Err{RecvError::Timeout};
        }
        return take();
    }

    Result<T, RecvError> try_recv() {
        if (!s_) return Err{RecvError::Disconnected};
        const std::lock_guard lock(s_->mutex);
        if (!s_->value && s_->sender_alive) return Err{RecvError::Empty};
        return take();
    }

  private:
    template <class U>
    friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot_channel();
    explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> s) : s_(std::move(s)) {}

    // Called with the lock held.
    Result<T, RecvError> take() {
        if (!s_->value) return Err{RecvError::Disconnected};
        T value = std::move(*s_->value);
        s_->value.reset();
        return value;
    }

    void release() {
        if (!s_) return;
        std::optional<T> dropped;
        {
            const std::lock_guard lock(s_->mutex);
            s_->receiver_alive = false;
            dropped.swap(s_->value);
        }
        s_.reset();
    }

    std::shared_ptr<detail::OneshotState<T>> s_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot_channel() {
    auto s = std::make_shared<detail::OneshotState<T>>();
    return {OneshotSender<T>(s), OneshotReceiver<T>(s)};
}

}  // namespace corvanta
