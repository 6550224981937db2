// The parts of a live session that need no document: feature words, random numbers, signal cleaning,
// the size estimate of changes and the queue of recent batches kept for reconnecting clients.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvanta/document/changes/changes.hpp"
#include "corvanta/document/session/session_records.hpp"

namespace corvanta::doc {

// True when `word` is one of the words of `words` separated by Unicode white space; exact and
// case-sensitive, never true for the empty word.
bool has_word(std::string_view words, std::string_view word);

// A fresh random number: SipHash-1-3 of the empty message under two keys that each thread draws once
// from the kernel; the first key then moves on by one. Ends the process when the kernel has no random
// bytes to give (session ids and resume secrets must never be guessable).
uint64_t random_u64();
// SipHash-1-3 of the empty message under (k0, k1).
uint64_t siphash13_empty(uint64_t k0, uint64_t k1);

// A signal as it is relayed.
struct CleanSignal {
    std::string kind;
    std::string text;
    bool operator==(const CleanSignal&) const = default;
};
inline constexpr size_t kMaxSignalBytes = 1024;
inline constexpr size_t kMaxChatChars = 100;
inline constexpr size_t kMaxSignalNameChars = 64;

// Cleans a signal, or drops it (nothing): over 1024 bytes of kind and text; "chat" keeps 100 characters
// with control characters as spaces (white space only becomes empty); "name" is trimmed, loses its
// control characters and keeps 64 characters (empty is dropped); "ready" only with empty text;
// "spotlight" only with empty text or "on"; every other kind is dropped.
std::optional<CleanSignal> clean_signal(std::string_view kind, std::string_view text);

// The estimated bytes of a list of changes (saturating).
uint64_t changes_size(const std::vector<Change>& changes);

// The recently accepted batches, oldest first, within three limits (batches, changes, estimated bytes).
class RecentQueue {
  public:
    struct Item {
        BatchRef batch;
        uint64_t bytes = 0;  // estimated once, when it entered
    };

    // Appends an accepted batch and drops the oldest ones while any limit is exceeded; a batch that
    // alone exceeds a limit leaves the queue empty.
    void push(BatchRef batch, const SessionLimits& limits);
    void clear();

    const std::deque<Item>& items() const { return items_; }
    size_t size() const { return items_.size(); }
    bool empty() const { return items_.empty(); }
    uint64_t changes() const { return changes_; }
    uint64_t bytes() const { return bytes_; }

  private:
    std::deque<Item> items_;
    uint64_t changes_ = 0;
    uint64_t bytes_ = 0;
};

}  // namespace corvanta::doc
