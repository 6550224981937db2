// The store's JSON record files: meta.json, links.json, usage.json, actions.json, reports.json,
// blocked.json and server.json.
//
// Every record is read under the same rules: member names matched exactly, members in any order,
// unknown members skipped, a repeated field or a missing required one an error, optional fields absent
// when missing or null, defaulted fields taking their default when missing, the array form (field values
// in field order) accepted, and every error followed by " at line L column C". Every record file is
// written pretty (two blanks per level, members in field order, no line feed at the end) and replaced
// atomically.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "corvanta/base/result.hpp"
#include "corvanta/document/messages/access.hpp"
#include "corvanta/document/messages/library_messages.hpp"
#include "corvanta/document/messages/manage_messages.hpp"
#include "corvanta/json/mapping.hpp"

namespace corvanta::store {

using Access = doc::Access;

// Read caps of the record files.
inline constexpr uint64_t kMetaCap = uint64_t{1} << 20;          // meta.json
inline constexpr uint64_t kListCap = uint64_t{16} << 20;         // links, usage, actions, reports, blocked
inline constexpr uint64_t kRunningCap = uint64_t{64} << 10;      // server.json
inline constexpr uint64_t kPluginIndexCap = uint64_t{64} << 20;  // plugins/index.json

// A link's join code as kept in links.json: the code's lookup id and the link token wrapped under the
// code's key (lowercase hex).
struct Sealed {
    std::string hash;
    std::string token;
    bool operator==(const Sealed&) const = default;
};

// One share link of a file. `hash` is the SHA-256 of the token; `team` holds the token of a team link so
// that the same link can be handed out again.
struct Link {
    std::string id;
    Access access = Access::View;
    std::string label;
    uint64_t created = 0;
    std::string hash;
    std::optional<Sealed> code;
    std::optional<std::string> team;
    bool operator==(const Link&) const = default;
};

// The team library published from a file.
struct LibraryMeta {
    std::string id;
    std::string name;
    uint64_t version = 0;
    bool operator==(const LibraryMeta&) const = default;
};

// A file's meta.json.
struct Meta {
    std::string name;
    uint64_t created = 0;
    uint64_t updated = 0;
    uint64_t seq = 0;
    std::optional<LibraryMeta> library;
    std::optional<std::string> owner;  // SHA-256 hex of the owner token (published without the key)
    std::optional<std::string> ip;     // the publishing address (published without the key)
    uint64_t opened = 0;
    bool operator==(const Meta&) const = default;
};

// A subscriber's component usage, and one week's counts of a component (the records the library
// messages carry too).
using Usage = doc::Usage;
using WeekActions = doc::WeekActions;

// One element of a file's usage.json.
struct UsageEntry {
    Usage usage;
    uint64_t updated = 0;
    std::vector<std::pair<uint64_t, uint32_t>> detached;
    uint64_t detached_updated = 0;
    std::vector<std::tuple<uint64_t, uint32_t, uint32_t>> peaks;
    std::vector<std::pair<std::string, uint32_t>> styles;
    std::vector<std::pair<std::string, uint32_t>> variables;
    bool operator==(const UsageEntry&) const = default;
};

// server.json: where the running server listens and its process id. The address is kept as its text
// here; the server reads and writes it as a socket address (RunningRecord<SockAddr>).
template <class Address>
struct RunningRecord {
    Address listen;
    uint32_t pid = 0;
    bool operator==(const RunningRecord&) const = default;
};
using Running = RunningRecord<std::string>;

using ReportInfo = doc::ReportInfo;

}  // namespace corvanta::store

namespace corvanta::json {

// An access read leniently: a string, trimmed and compared without regard to ASCII case with "edit",
// "view" and "comment", any other text meaning view; or a one-member object whose name is read the
// same way and whose value is null. Written as "edit", "view" or "comment".
template <>
struct Codec<doc::Access> {
    static doc::Access from_name(std::string_view name);
    static Res<doc::Access> read(const Value& v);
    static Res<doc::Access> read(const Content& c, Ctx ctx);
    static Res<doc::Access> read(TextReader& r);
    template <class W>
    static void write(doc::Access a, W& w) {
        w.string(doc::access_name(a));
    }
};

// Pairs and triples travel as arrays of exactly their size.
template <class A, class B>
struct Codec<std::pair<A, B>> : TupleCodec<std::pair<A, B>> {};
template <class A, class B, class C>
struct Codec<std::tuple<A, B, C>> : TupleCodec<std::tuple<A, B, C>> {};

template <>
struct Describe<store::Sealed> {
    static constexpr auto desc = record<store::Sealed>("Sealed", field("hash", &store::Sealed::hash),
                                                       field("token", &store::Sealed::token));
};

template <>
struct Describe<store::Link> {
    using L = store::Link;
    static constexpr auto desc =
        record<L>("Link", field("id", &L::id), field("access", &L::access), field("label", &L::label),
                  field("created", &L::created), field("hash", &L::hash),
                  field("code", &L::code).skip_if(&is_none), field("team", &L::team).skip_if(&is_none));
};

template <>
struct Describe<store::LibraryMeta> {
    using L = store::LibraryMeta;
    static constexpr auto desc =
        record<L>("LibraryMeta", field("id", &L::id), field("name", &L::name), field("version", &L::version));
};

template <>
struct Describe<store::Meta> {
    using M = store::Meta;
    static constexpr auto desc = record<M>(
        "Meta", field("name", &M::name), field("created", &M::created), field("updated", &M::updated),
        field("seq", &M::seq).def(), field("library", &M::library).skip_if(&is_none),
        field("owner", &M::owner).skip_if(&is_none), field("ip", &M::ip).skip_if(&is_none),
        field("opened", &M::opened).def());
};

template <>
struct Describe<doc::Usage> {
    using U = doc::Usage;
    static constexpr auto desc =
        record<U>("Usage", field("file", &U::file), field("components", &U::components));
};

template <>
struct Describe<store::UsageEntry> {
    using U = store::UsageEntry;
    static constexpr auto desc =
        record<U>("UsageEntry", field("usage", &U::usage), field("updated", &U::updated).def(),
                  field("detached", &U::detached).def().skip_if(&is_empty),
                  field("detached_updated", &U::detached_updated).def().skip_if(&is_value_default),
                  field("peaks", &U::peaks).def().skip_if(&is_empty),
                  field("styles", &U::styles).def().skip_if(&is_empty),
                  field("variables", &U::variables).def().skip_if(&is_empty));
};

template <>
struct Describe<doc::WeekActions> {
    using A = doc::WeekActions;
    static constexpr auto desc =
        record<A>("WeekActions", field("week", &A::week), field("component", &A::component),
                  field("insertions", &A::insertions), field("detachments", &A::detachments));
};

template <class Address>
struct Describe<store::RunningRecord<Address>> {
    using R = store::RunningRecord<Address>;
    static constexpr auto desc = record<R>("Running", field("listen", &R::listen), field("pid", &R::pid));
};

template <>
struct Describe<doc::ReportInfo> {
    using R = doc::ReportInfo;
    static constexpr auto desc =
        record<R>("ReportInfo", field("at", &R::at), field("file", &R::file), field("name", &R::name),
                  field("link", &R::link), field("ip", &R::ip), field("reason", &R::reason));
};

}  // namespace corvanta::json

namespace corvanta::store {

// Decodes a whole record text holding one value of T; the error is the rendered text with its place.
template <class T>
Result<T, std::string> decode_record(std::string_view text) {
    auto r = json::from_text<T>(text);
    if (!r.ok()) return Err{r.error().fmt()};
    return std::move(r).value();
}

// The pretty layout of a record file.
template <class T>
std::string layout_record(const T& value) {
    return json::to_pretty_text(value);
}

// Reads a record file: capped before anything is decoded, then decoded whole.
Result<std::vector<uint8_t>, std::string> read_record_bytes(const std::filesystem::path& path, uint64_t cap);

template <class T>
Result<T, std::string> read_record_file(const std::filesystem::path& path, uint64_t cap) {
    auto bytes = CV_TRY(read_record_bytes(path, cap));
    return decode_record<T>(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// Writes a record file in the pretty layout, replacing it atomically (not private). The error is the
// platform's description of what failed.
Result<void, std::string> write_record_text(const std::filesystem::path& path, std::string_view text);

template <class T>
Result<void, std::string> write_record_file(const std::filesystem::path& path, const T& value) {
    return write_record_text(path, layout_record(value));
}

// Typed readers of the store's record files.
Result<Meta, std::string> read_meta(const std::filesystem::path& path);                         // 1 MiB
Result<std::vector<Link>, std::string> read_links(const std::filesystem::path& path);           // 16 MiB
Result<std::vector<ReportInfo>, std::string> read_reports(const std::filesystem::path& path);   // 16 MiB
Result<std::vector<std::string>, std::string> read_blocked(const std::filesystem::path& path);  // 16 MiB
Result<std::vector<UsageEntry>, std::string> read_usage(const std::filesystem::path& path);     // 16 MiB
Result<std::vector<WeekActions>, std::string> read_actions(const std::filesystem::path& path);  // 16 MiB
Result<Running, std::string> read_running(const std::filesystem::path& path);                   // 64 KiB

// Writers of the data directory's lists.
Result<void, std::string> write_reports(const std::filesystem::path& path,
                                        const std::vector<ReportInfo>& reports);
Result<void, std::string> write_blocked(const std::filesystem::path& path,
                                        const std::vector<std::string>& addresses);

}  // namespace corvanta::store

namespace corvanta::json {

// meta.json and links.json of a file, in the pretty layout, replaced atomically (not private).
Result<void, std::string> write_meta(const std::filesystem::path& path, const store::Meta& meta);
Result<void, std::string> write_links(const std::filesystem::path& path,
                                      const std::vector<store::Link>& links);

}  // namespace corvanta::json
