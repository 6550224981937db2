// What the hub and the management code get back from the store's requests, publishing, reports and file
// management, and the small text and address helpers those operations share.
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "corvanta/base/random.hpp"
#include "corvanta/base/result.hpp"
#include "corvanta/base/worker_pool.hpp"
#include "corvanta/document/messages/manage_messages.hpp"
#include "corvanta/document/messages/messages.hpp"
#include "corvanta/document/session/session.hpp"
#include "corvanta/net/address/address.hpp"
#include "corvanta/net/address/ip.hpp"
#include "corvanta/store/records/records.hpp"

namespace corvanta::store {

// What the store and the hub that owns it exchange: the files open in rooms, the outcome of a management
// request, what a share link grants and what a host is shown. Defined here, below the hub, and used by
// both.

// An open file as the hub sees it: its live session's sequence number and head count.
struct FilePresence {
    uint64_t seq = 0;
    uint32_t people = 0;
};
// The hub's view of its open files (absent: the file is not open in a room).
using FileView = std::function<std::optional<FilePresence>(std::string_view file)>;

struct PendingWrite;

// The answer to a request that is built away from the store's thread: a listing of a library's
// statistics (from the subscribers' entries, which the store shares with it until then), a library's
// fetched bundle (read from the file opened for it), the blocked addresses, the reports. `build` gives
// the answer, once, on any thread, and lets go of what it read; `done` (when there is one), on the
// store's thread, tells the store that it has ended.
struct AnswerElsewhere {
    std::function<doc::ServerMessage()> build;
    std::function<void()> done;
};

// What a management or owner request produced, with what the hub must do about live sessions. With
// `pending`, the request still has files to write before it may be answered (see PendingWrite): `reply`
// is not the answer yet, but the rest of the outcome takes effect now (a removed file's room closes while
// its folder is deleted). With `elsewhere` (never with `pending`), the answer is built away from the
// store's thread and `reply` is not it.
struct ManageOutcome {
    doc::ManageReply reply;
    std::vector<std::pair<std::string, std::string>> revoked_links;  // (file id, link id)
    std::optional<std::string> removed_file;
    std::optional<net::IpAddr> blocked_address;
    std::shared_ptr<PendingWrite> pending = nullptr;
    std::optional<AnswerElsewhere> elsewhere = std::nullopt;
};

// A value a request gives, with the files it left to write before the value may be given (see
// PendingWrite; none when it wrote them itself or had nothing to write). With `pending`, the value is not
// the answer yet: the pending write gives the answer once its files are written.
template <class T>
struct WithWrite {
    T value;
    std::shared_ptr<PendingWrite> pending = nullptr;
};

// A request's reply as the store gives it: answered now with `reply`, or not yet, when the request left
// files to write before it may be answered (`pending`: the pending write gives the answer once they are
// written) or its answer to build away from the store's thread (`elsewhere`). Never both; with either,
// `reply` is not the answer.
template <class Reply>
struct Answered {
    // Answered now (from the reply, or any of its kinds).
    template <class Kind>
    requires(!std::same_as<std::remove_cvref_t<Kind>, Answered> && std::is_constructible_v<Reply, Kind&&>)
        Answered(Kind&& kind)
        : reply(std::forward<Kind>(kind)) {}  // NOLINT: implicit by design

    Reply reply;
    std::shared_ptr<PendingWrite> pending = nullptr;
    std::optional<AnswerElsewhere> elsewhere = std::nullopt;
};

// A team member's hello answered once the file's new team link is written: its invitation, or the
// refusal when the link couldn't be kept.
struct TeamAnswer {
    std::string file;
    std::string token;
    std::optional<std::string> refused = std::nullopt;
};

// The answer a pending write gives once its files are written: a management request's, a plugin
// directory request's, a library request's, a report's or a team member's hello's.
using PendingAnswer = std::variant<ManageOutcome, doc::DirectoryReply, doc::LibraryReply,
                                   doc::ServerMessage::Reported, TeamAnswer>;

// The files a request has decided to write (or delete), handed to its caller so that the disk's time is
// spent on another thread (Store::set_writes_elsewhere): `write` runs on any thread (it touches only what
// it holds) and keeps its outcome in `written`; then, back on the store's thread, Store::land_write takes
// that outcome in and gives the answer. Until then the store knows nothing of what is being written,
// and the caller lets no other request that may read it be decided meanwhile.
struct PendingWrite {
    std::function<Result<void, std::string>()> write;
    std::optional<Result<void, std::string>> written = std::nullopt;
    // On the store's thread: what the write's outcome makes of the store (an error: the refusal).
    std::function<Result<void, std::string>(Result<void, std::string>)> commit;
    // The answer once committed; a refusal is given as this kind's failure.
    PendingAnswer answer;
    // An owner session's publish: a refusal is logged as a refused publish from this address.
    std::optional<net::IpAddr> refused_from = std::nullopt;
    // A plugin's or a library's bundle is written from the request's own bytes, not a copy (a copy of a
    // few MiB costs the store's thread milliseconds): whoever runs the write elsewhere keeps the request
    // alive until it has run, here.
    std::shared_ptr<const void> holds = nullptr;

    // Runs the write, then lets go of what it wrote from (a new file's snapshot, a request's bundle) on
    // the thread that wrote it: freeing megabytes costs the store's thread milliseconds. A write that
    // threw leaves no outcome, which Store::land_write takes in as a failed write.
    void run() {
        if (!run_caught("a request's write", [this] { written = write(); })) written.reset();
        write = nullptr;
        holds.reset();
    }
    // Whether run() has been called.
    bool ran() const { return !write; }
};

// The outcome to give now: `answer` itself, or, with files still to write, its effects now and the
// pending write that gives its reply once they are written.
inline ManageOutcome answer_after(std::shared_ptr<PendingWrite> pending, ManageOutcome answer,
                                  std::optional<net::IpAddr> refused_from = std::nullopt) {
    if (!pending) return answer;
    ManageOutcome reply_later;
    reply_later.reply = std::move(answer.reply);
    pending->answer = std::move(reply_later);
    pending->refused_from = std::move(refused_from);
    answer.reply = doc::ManageReply{doc::ManageReply::Done{}};
    answer.pending = std::move(pending);
    return answer;
}

// The outcome to give now when `answer` waits for its files to be written: nothing yet, and the whole
// answer, with what it does to live sessions, once they are.
inline ManageOutcome answer_once_written(std::shared_ptr<PendingWrite> pending, ManageOutcome answer) {
    if (!pending) return answer;
    pending->answer = std::move(answer);
    ManageOutcome now;
    now.reply = doc::ManageReply{doc::ManageReply::Done{}};
    now.pending = std::move(pending);
    return now;
}

namespace plugins {
struct BundleCheck;  // a plugin bundle's check made ahead (declared by the plugin part)
}
// A plugin bundle's check made ahead of its publish, away from the store's thread, handed back with the
// publish's request so that the directory takes it instead of checking the bundle again. Opaque to
// whoever only carries it. Null: none was made.
using BundleChecked = std::shared_ptr<const plugins::BundleCheck>;
// Makes that check of a bundle, on any thread (it holds nothing of the store's).
using BundleChecker = std::function<BundleChecked(std::span<const std::uint8_t> bundle)>;

namespace library {
struct OpenedBundle;  // a library bundle read ahead of its publish (declared by the library part)
}
// A library bundle read ahead of its publish, away from the store's thread, handed back with the publish's
// request so that the store takes it instead of reading the bundle again. Null: none was read.
using LibraryOpened = std::shared_ptr<const library::OpenedBundle>;
// Reads a bundle so, on any thread (it holds nothing of the store's but the size limit it was made with).
using LibraryOpener = std::function<LibraryOpened(std::span<const std::uint8_t> bundle)>;

// A file id with the session of its room, for saving every open file at once.
using OpenFiles = std::vector<std::pair<std::string, doc::Session*>>;

// What a host or owner of a file is shown.
using HostInfo = doc::ServerMessage::ServerInfo;

// What a link token opens.
struct LinkGrant {
    std::string link;  // the link's id
    Access access = Access::View;
};

// A new file: its summary, its two links with their tokens, and the owner token of a file published
// without the server key.
struct PublishResult {
    doc::FileInfo info;
    doc::NewLink edit;
    doc::NewLink view;
    std::optional<std::string> owner;
    // When the store writes elsewhere: the new file's folder still to be written, and its entry taken
    // in once it is (the answer waits for it); its meta.json, for what the answer tells of it.
    std::shared_ptr<PendingWrite> pending = nullptr;
    Meta meta;
};

// The files kept under one limit key of an address.
struct AddressTally {
    uint64_t file_count = 0;
    uint32_t weight = 1;
    uint64_t byte_total = 0;  // bytes on disk plus log bytes not yet written
    bool operator==(const AddressTally&) const = default;
};

// Called once by publishing with the new snapshot's length: nothing to go on, or the refusal text.
using QuotaCheck = std::function<std::optional<std::string>(uint64_t snapshot_bytes)>;

// The most pairs an owner may ask about at once.
inline constexpr size_t kMaxOwnedAsk = 200;
inline constexpr size_t kMaxReports = 1000;
inline constexpr size_t kMaxReasonChars = 500;
inline constexpr size_t kMaxBlocked = 100000;
inline constexpr size_t kMaxNameChars = 256;
inline constexpr uint64_t kSweepEvery = 600;

// `text` without control characters (below U+0020 and U+007F to U+009F) and bidirectional controls
// (U+061C, U+200E, U+200F, U+202A to U+202E, U+2066 to U+2069), cut to at most `n` characters.
std::string clean_text(std::string_view text, size_t n);
// The same characters replaced by a space, nothing cut.
std::string blank_text(std::string_view text);
// Texts compared over their whole length without stopping at the first difference.
bool same_in_constant_time(std::string_view a, std::string_view b);
// a + b, or the largest u64 when that overflows.
constexpr uint64_t add_sat(uint64_t a, uint64_t b) {
    return a + b < a ? UINT64_MAX : a + b;
}
constexpr uint64_t mul_sat(uint64_t a, uint64_t b) {
    return a != 0 && b > UINT64_MAX / a ? UINT64_MAX : a * b;
}

namespace links {
// SHA-256 of a token as 64 lowercase hex digits (link tokens, owner tokens, the server key).
std::string hash_token(std::string_view token);
// A new link (fresh id and token, no join code, no team mark) and its token; the token is drawn
// before the id. The error is the random source's text.
Result<std::pair<Link, std::string>, std::string> new_link(Access access, std::string label, uint64_t created,
                                                           const random::Source& source = {});
}  // namespace links

namespace files {
// The text form of an address: dotted decimal for IPv4, RFC 5952 for IPv6.
std::string address_text(const net::IpAddr& ip);
// An address read whole as IPv4 or IPv6, an IPv4-mapped IPv6 address read as its IPv4 address.
std::optional<net::IpAddr> parse_address(std::string_view text);
// The address a typed one is blocked as, as the blocked list keeps it: blanks around it ignored, a
// mapped IPv4 address as IPv4, an IPv6 address as its /64; nothing when the text isn't an address.
std::optional<net::IpAddr> blocked_form(std::string_view typed);
// Refuses a new file of `new_bytes` when an address key's files or the server would pass their limit.
std::optional<std::string> address_quota(const std::vector<AddressTally>& tallies, uint64_t per_address_bytes,
                                         uint64_t server_total, uint64_t server_limit, uint64_t new_bytes);
doc::LinkInfo link_info(const Link& link, std::string_view file);
// When a file published without the key expires: the latest of created, updated and opened plus the
// idle seconds (saturating); absent for a file published with the key or when files never expire.
std::optional<uint64_t> expires_of(const Meta& meta, uint64_t idle_secs);
}  // namespace files

}  // namespace corvanta::store
