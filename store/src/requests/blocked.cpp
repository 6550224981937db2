// Blocked addresses: the list the store keeps in blocked.json, and the check of a connecting client.
#include <algorithm>

#include "corvanta/base/log.hpp"
#include "corvanta/base/utf8.hpp"
#include "corvanta/store/store.hpp"
#include "store_internal.hpp"

namespace corvanta::store {

namespace {

// The chunk `ip` belongs in: the first whose last address is not below it, or else the last.
BlockedList::Chunks::const_iterator chunk_of(const BlockedList::Chunks& chunks, const net::IpAddr& ip) {
    // Calls back() on chunks, so no chunk may be empty, and the search relies on the chunks being
    // in ascending order. With chunks {1, 3} and {5, 9}, 4 finds the second, and 12 finds none and
    // is given the last.
    auto at = std::lower_bound(chunks.begin(), chunks.end(), ip,
                               [](const auto& chunk, const net::IpAddr& a) { return chunk->back() < a; });
    // end() comes back only for a list without chunks; callers must test for it before
    // dereferencing.
    return at == chunks.end() && !chunks.empty() ? std::prev(at) : at;
}

std::vector<std::string> texts_of(const BlockedList::Chunks& blocked) {
    std::vector<std::string> out;
    std::size_t n = 0;
    for (const auto& chunk : blocked)
        n += chunk->size();
    // The chunks are counted first so that the texts are added without the vector growing on the
    // way.
    out.reserve(n);
    for (const auto& chunk : blocked)
        for (const auto& ip : *chunk)
            out.push_back(files::address_text(ip));
    return out;
}

}  // namespace

bool BlockedList::contains(const net::IpAddr& ip) const {
    auto at = chunk_of(*chunks_, ip);
    // One chunk is enough to search: the chunks are sorted and don't overlap, so the address can't
    // be in another.
    return at != chunks_->end() && std::binary_search((*at)->begin(), (*at)->end(), ip);
}

std::vector<net::IpAddr> BlockedList::all() const {
    std::vector<net::IpAddr> out;
    out.reserve(size_);
    for (const auto& chunk : *chunks_)
        out.insert(out.end(), chunk->begin(), chunk->end());
    return out;
}

// Leaves this list as it is and returns the changed one. Only the chunk that holds the address is
// copied, which keeps a change cheap and lets a thread go on reading chunks it got from share().
BlockedList BlockedList::changed(const net::IpAddr& ip, bool block) const {
    BlockedList out = *this;
    auto at = chunk_of(*chunks_, ip);
    Chunk chunk = at == chunks_->end() ? Chunk{} : **at;
    auto pos = std::lower_bound(chunk.begin(), chunk.end(), ip);
    const bool there = pos != chunk.end() && *pos == ip;
    // Blocking an address already there, or unblocking an absent one, changes nothing: the copy
    // keeps the same chunks and size.
    if (block == there) return out;
    if (block) {
        chunk.insert(pos, ip);
        ++out.size_;
    } else {
        chunk.erase(pos);
        --out.size_;
    }
    // Every chunk but this one is shared with this list.
    auto next = std::make_shared<Chunks>(*chunks_);
    // `at` points into the old vector, so its offset is carried over to the copy. For an empty
    // list that offset is 0, which is end() here too.
    const auto i = next->begin() + (at - chunks_->begin());
    // An emptied chunk is dropped, as chunk_of reads the last address of each.
    if (chunk.empty()) {
        next->erase(i);
    } else if (chunk.size() >= 2 * kChunk) {
        // A chunk that reaches twice kChunk is split into two of kChunk each. The second half is
        // copied out before the erase, which invalidates `half`, and *i is set before the insert,
        // which may invalidate `i`.
        const auto half = chunk.begin() + static_cast<std::ptrdiff_t>(kChunk);
        auto second = std::make_shared<const Chunk>(half, chunk.end());
        chunk.erase(half, chunk.end());
        *i = std::make_shared<const Chunk>(std::move(chunk));
        next->insert(i + 1, std::move(second));
    } else if (i == next->end()) {
        next->push_back(std::make_shared<const Chunk>(std::move(chunk)));
    } else {
        *i = std::make_shared<const Chunk>(std::move(chunk));
    }
    out.chunks_ = std::move(next);
    return out;
}

void BlockedList::assign(std::vector<net::IpAddr> list) {
    // The input may be in any order and hold duplicates; unique only removes neighbours, so the
    // sort comes first.
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
    auto chunks = std::make_shared<Chunks>();
    // The chunks are filled to kChunk and the last takes the rest: with two and a half times
    // kChunk addresses, that is two full chunks and a half one.
    for (std::size_t from = 0; from < list.size(); from += kChunk) {
        const auto end = list.begin() + static_cast<std::ptrdiff_t>(std::min(list.size(), from + kChunk));
        chunks->push_back(
            std::make_shared<const Chunk>(list.begin() + static_cast<std::ptrdiff_t>(from), end));
    }
    size_ = list.size();
    chunks_ = std::move(chunks);
}

std::vector<std::string> Store::blocked_texts() const {
    owner_.check("the store");
    return texts_of(*blocked_.share());
}

std::optional<AnswerElsewhere> Store::blocked_elsewhere() const {
    owner_.check("the store");
    if (!writes_elsewhere_) return std::nullopt;
    // Built elsewhere: the texts of 100,000 addresses take milliseconds to make and encode.
    return AnswerElsewhere{[list = blocked_.share()]() mutable {
                               doc::ManageReply::Blocked reply{texts_of(*list)};
                               // The shared chunks are let go once the texts exist, so this
                               // closure is good for one call.
                               list.reset();
                               return doc::ServerMessage{doc::ServerMessage::Manage{std::move(reply)}};
                           },
                           nullptr};
}

bool Store::is_blocked(const net::IpAddr& address) const {
    owner_.check("the store");
    return blocked_.contains(AddrKey::canonical_ip(address));
}

Result<WithWrite<net::IpAddr>, std::string> Store::set_blocked(std::string_view text, bool block) {
    owner_.check("the store");
    auto kept = files::blocked_form(text);
    if (!kept) return Err{"`" + std::string(utf8::trim_white_space(text)) + "` isn't an IP address"};
    const net::IpAddr ip = *kept;
    // The limit applies only to an address that would be added; blocking one again in a full list
    // succeeds through the next line.
    if (block && blocked_.size() >= kMaxBlocked && !blocked_.contains(ip))
        return Err{"at most " + std::to_string(kMaxBlocked) + " addresses can be blocked"};
    // Already as asked: the answer carries no pending write.
    if (blocked_.contains(ip) == block) return WithWrite<net::IpAddr>{ip};
    // Laid out by the thread that writes it: at 100,000 addresses that takes milliseconds.
    const std::shared_ptr<const BlockedList::Chunks> base = blocked_.share();
    BlockedList next = blocked_.changed(ip, block);
    // The change holds in memory whether or not the list could be written.
    auto pending = CV_TRY(replace_laid_out(
        data_dir_ / "blocked.json", [list = next.share()] { return layout_record(texts_of(*list)); },
        [this, base, next, block, ip](Result<void, std::string> w) -> Result<void, std::string> {
            // If another change was committed meanwhile, `next` lacks it, so this change is made
            // again on the current list. From {A}, with B and C both pending, B commits {A, B}; C
            // then finds other chunks than `base` and gives {A, B, C}, not {A, C}.
            blocked_ = blocked_.share() == base ? next : blocked_.changed(ip, block);
            if (!w.ok()) return Err{"couldn't keep the blocked addresses: " + w.error()};
            CV_LOG_INFO(target::kFiles, std::string("event=") + (block ? "blocked" : "unblocked") +
                                            " ip=" + files::address_text(ip));
            return {};
        }));
    return WithWrite<net::IpAddr>{ip, std::move(pending)};
}

}  // namespace corvanta::store
