// The JSON records of a file's folder that the store core reads and writes: `meta.json` (`Meta`) and
// `links.json` (a list of `Link`), plus `ReportInfo` of reports.json.
//
// These are the records the request side of the store owns too; they are declared here once so the
// core can scan and compact files, and the request side builds on them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvanta/base/result.hpp"
#include "corvanta/document/messages/access.hpp"
#include "corvanta/document/messages/manage_messages.hpp"
#include "corvanta/json/mapping.hpp"
#include "corvanta/store/disk.hpp"

namespace corvanta::store {

struct LibraryMeta {
    std::string id;
    std::string name;
    std::uint64_t version = 0;
    bool operator==(const LibraryMeta&) const = default;
};

struct Meta {
    std::string name;
    std::uint64_t created = 0;
    std::uint64_t updated = 0;
    std::uint64_t seq = 0;
    std::optional<LibraryMeta> library;
    std::optional<std::string> owner;  // SHA-256 hex of the owner token (files published without the key)
    std::optional<std::string> ip;     // the publishing address (files published without the key)
    std::uint64_t opened = 0;
    bool operator==(const Meta&) const = default;
};

// A link's join code as links.json keeps it.
struct Sealed {
    std::string hash;   // the code's lookup id
    std::string token;  // the link token wrapped under the code's key, hex
    bool operator==(const Sealed&) const = default;
};

struct Link {
    std::string id;
    doc::Access access = doc::Access::View;
    std::string label;
    std::uint64_t created = 0;
    std::string hash;  // SHA-256 hex of the link token
    std::optional<Sealed> code;
    std::optional<std::string> team;  // the token of a link made for the team list
    bool operator==(const Link&) const = default;
};

namespace json_records {
// The file's bytes decoded under the record rules; the error is the JSON error text with its place.
Result<Meta, std::string> decode_meta(std::string_view text);
Result<std::vector<Link>, std::string> decode_links(std::string_view text);
Result<std::vector<doc::ReportInfo>, std::string> decode_reports(std::string_view text);
Result<std::vector<std::string>, std::string> decode_texts(std::string_view text);

// The pretty layout of a record file (two-space indent, no final line feed).
std::string meta_text(const Meta& meta);
std::string links_text(const std::vector<Link>& links);

// Writes meta.json or links.json atomically (not private); the error is the system's text.
Result<void, std::string> write_meta(const std::filesystem::path& file, const Meta& meta,
                                     disk::FileOps& ops = disk::real_ops());
Result<void, std::string> write_links(const std::filesystem::path& file, const std::vector<Link>& links,
                                      disk::FileOps& ops = disk::real_ops());
}  // namespace json_records

}  // namespace corvanta::store

namespace corvanta::json {

// An access read leniently: a string (trimmed, any letter case) naming edit, view or comment, anything
// else read as view; or a one-member object of such a name holding null. Written as its name.
template <>
struct Codec<doc::Access> {
    static Res<doc::Access> read(const Value& v);
    static Res<doc::Access> read(const Content& c, Ctx ctx);
    static Res<doc::Access> read(TextReader& r);
    template <class W>
    static void write(doc::Access a, W& w) {
        w.string(doc::access_name(a));
    }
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
struct Describe<store::Sealed> {
    using S = store::Sealed;
    static constexpr auto desc = record<S>("Sealed", field("hash", &S::hash), field("token", &S::token));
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
struct Describe<doc::ReportInfo> {
    using R = doc::ReportInfo;
    static constexpr auto desc =
        record<R>("ReportInfo", field("at", &R::at), field("file", &R::file), field("name", &R::name),
                  field("link", &R::link), field("ip", &R::ip), field("reason", &R::reason));
};

}  // namespace corvanta::json
