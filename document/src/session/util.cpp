// Feature words, random numbers, signal cleaning, change size estimates and the recent-batch queue.
#include <array>
#include <cstdlib>
#include <limits>

#include "corvanta/base/random.hpp"
#include "corvanta/base/utf8.hpp"
#include "corvanta/document/session/session_util.hpp"
#include "corvanta/document/tree/document.hpp"

namespace corvanta::doc {

namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// Clamps at kMax instead of wrapping. The test subtracts so that it can't overflow itself: with a
// = kMax - 1 and b = 3, a is above kMax - 3 and the result is kMax.
uint64_t sat_add(uint64_t a, uint64_t b) {
    return a > kMax - b ? kMax : a + b;
}
// Stops at 0, because a total that sat_add has clamped can be smaller than the sizes later taken
// from it.
uint64_t sat_sub(uint64_t a, uint64_t b) {
    return a < b ? 0 : a - b;
}

constexpr bool is_control(char32_t c) {
    return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
}

// Needs b from 1 to 63: with b = 0 the right shift would be by the full 64 bits, which is
// undefined.
constexpr uint64_t rotl(uint64_t x, int b) {
    return (x << b) | (x >> (64 - b));
}

struct SipState {
    uint64_t v0, v1, v2, v3;
    void round() {
        v0 += v1;
        v1 = rotl(v1, 13);
        v1 ^= v0;
        v0 = rotl(v0, 32);
        v2 += v3;
        v3 = rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = rotl(v1, 17);
        v1 ^= v2;
        v2 = rotl(v2, 32);
    }
};

struct ThreadKeys {
    bool drawn = false;
    uint64_t k0 = 0;
    uint64_t k1 = 0;
};

}  // namespace

// Compares whole words only. For words "ab abc" and word "abc", the space at offset 2 closes "ab",
// a new word starts at 3, and the check after the loop compares "abc", which has no white space
// behind it. A word that holds white space itself can't match.
bool has_word(std::string_view words, std::string_view word) {
    if (word.empty()) return false;
    size_t start = std::string_view::npos;
    utf8::CodePoints cps(words);
    for (auto it = cps.begin(); it != cps.end(); ++it) {
        if (utf8::is_white_space(*it)) {
            if (start != std::string_view::npos && words.substr(start, it.offset() - start) == word)
                return true;
            start = std::string_view::npos;
        } else if (start == std::string_view::npos) {
            start = it.offset();
        }
    }
    return start != std::string_view::npos && words.substr(start) == word;
}

uint64_t siphash13_empty(uint64_t k0, uint64_t k1) {
    SipState s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
               k1 ^ 0x7465646279746573ULL};
    const uint64_t b = 0;  // the length (0) in the top byte, no message bytes
    s.v3 ^= b;
    s.round();
    s.v0 ^= b;
    s.v2 ^= 0xff;
    s.round();
    s.round();
    s.round();
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

// Each thread draws its own keys once and keeps them, so no lock is needed. After that a call
// hashes the current pair and steps k0; without the step, every call on the thread would return
// the same number.
uint64_t random_u64() {
    thread_local ThreadKeys keys;
    if (!keys.drawn) {
        std::array<uint8_t, 16> raw{};
        if (!random::fill(raw).ok()) std::abort();
        // Little-endian: raw bytes 01 02 followed by zeros make 0x0201.
        for (int i = 0; i < 8; ++i) {
            keys.k0 |= static_cast<uint64_t>(raw[i]) << (8 * i);
            keys.k1 |= static_cast<uint64_t>(raw[8 + i]) << (8 * i);
        }
        keys.drawn = true;
    }
    const uint64_t v = siphash13_empty(keys.k0, keys.k1);
    keys.k0 += 1;
    return v;
}

std::optional<CleanSignal> clean_signal(std::string_view kind, std::string_view text) {
    if (kind.size() + text.size() > kMaxSignalBytes) return std::nullopt;
    if (kind == "chat") {
        std::string out;
        out.reserve(text.size());
        size_t n = 0;
        bool blank = true;
        for (char32_t c : utf8::CodePoints(text)) {
            if (n++ == kMaxChatChars) break;
            // A control character becomes a space and so counts towards the limit, unlike in a
            // name, where it is skipped before counting.
            if (is_control(c)) c = U' ';
            if (!utf8::is_white_space(c)) blank = false;
            utf8::append(out, c);
        }
        // A chat of nothing but white space is still a signal, with empty text; a name like that
        // is refused.
        if (blank) out.clear();
        return CleanSignal{std::string(kind), std::move(out)};
    }
    if (kind == "name") {
        std::string kept;
        size_t n = 0;
        for (char32_t c : utf8::CodePoints(utf8::trim_white_space(text))) {
            if (is_control(c)) continue;
            if (n++ == kMaxSignalNameChars) break;
            utf8::append(kept, c);
        }
        // Trim the end again: cutting at 64 characters, or removing a control character, may leave white
        // space there. The start was trimmed before the controls were removed and stays as it is.
        std::string_view trimmed = utf8::trim_white_space_end(kept);
        if (trimmed.empty()) return std::nullopt;
        return CleanSignal{std::string(kind), std::string(trimmed)};
    }
    if (kind == "ready") {
        if (!text.empty()) return std::nullopt;
        return CleanSignal{std::string(kind), {}};
    }
    if (kind == "spotlight") {
        if (!text.empty() && text != "on") return std::nullopt;
        return CleanSignal{std::string(kind), std::string(text)};
    }
    return std::nullopt;
}

// Adds a flat allowance per change to the JSON size of its values, clamping instead of wrapping. A
// SetProp whose value takes 10 bytes counts 42 and a DeleteNode 16, together 58.
uint64_t changes_size(const std::vector<Change>& changes) {
    uint64_t total = 0;
    for (const Change& c : changes) {
        uint64_t n = 0;
        if (const auto* cr = std::get_if<Change::CreateNode>(&c.v)) {
            n = sat_add(64 + cr->position.size(), json_size(cr->kind));
            for (const auto& [prop, value] : cr->props)
                n = sat_add(n, sat_add(json_size(value), 16));
        } else if (const auto* sp = std::get_if<Change::SetProp>(&c.v)) {
            n = sat_add(json_size(sp->value), 32);
        } else if (std::holds_alternative<Change::DeleteNode>(c.v)) {
            n = 16;
        } else if (const auto* sd = std::get_if<Change::SetDoc>(&c.v)) {
            n = sat_add(json_size(sd->value), 32);
        } else if (const auto* pe = std::get_if<Change::PutEntry>(&c.v)) {
            n = sat_add(json_size(pe->value), 64);
        } else {
            n = 64;
        }
        total = sat_add(total, n);
    }
    return total;
}

// Adds first and evicts afterwards, oldest first, until all three limits hold. A batch that passes
// a limit on its own is evicted too, which leaves the queue empty.
void RecentQueue::push(BatchRef batch, const SessionLimits& limits) {
    // Taken before `batch` is moved, and kept with the item so that eviction subtracts exactly
    // what was added.
    const uint64_t size = changes_size(batch->changes);
    changes_ = sat_add(changes_, batch->changes.size());
    bytes_ = sat_add(bytes_, size);
    items_.push_back(Item{std::move(batch), size});
    while (!items_.empty() && (items_.size() > limits.max_recent_batches ||
                               changes_ > limits.max_recent_changes || bytes_ > limits.max_recent_bytes)) {
        const Item& old = items_.front();
        // `old` refers into the queue, so both totals are corrected before pop_front ends its
        // life.
        changes_ = sat_sub(changes_, old.batch->changes.size());
        bytes_ = sat_sub(bytes_, old.bytes);
        items_.pop_front();
    }
}

void RecentQueue::clear() {
    items_.clear();
    changes_ = 0;
    bytes_ = 0;
}

}  // namespace corvanta::doc
