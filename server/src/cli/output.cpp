/*
 * Turns replies about files, links, plugins and reports into the text the command line shows. The
 * functions keep no state and print nothing: they return strings, and `Command::run` picks the one
 * that fits the reply it got. The tables return a plain sentence for an empty list; otherwise they
 * start with a fixed header and pad each row's cells to the same widths, so a header and its row
 * code must change together. The two error functions serve replies of a type the caller didn't
 * expect.
 */
#include "corvanta/server/cli/output.hpp"

#include <algorithm>

#include "corvanta/net/wire/wire.hpp"
#include "corvanta/server/cli/text.hpp"

namespace corvanta::server {

namespace {

// The Idle sort and the IDLE column both go through this, so the row order and the days shown
// agree.
std::uint64_t last_activity(const doc::FileRow& r) {
    return std::max({r.info.created, r.info.updated, r.opened});
}

// Cuts the time to the ten characters that the CREATED and EXPIRES columns hold.
std::string date_of(std::uint64_t secs) {
    return format_short_time(secs).substr(0, 10);
}

}  // namespace

// `rows` is taken by value because sorting reorders it, while the caller's reply stays as it was.
std::string files_table(std::vector<doc::FileRow> rows, FileSort sort, std::uint64_t now) {
    if (rows.empty()) return "No files yet (publish one from Corvanta: File > Publish to server…).\n";
    switch (sort) {
        case FileSort::None:
            break;
        // The sorts are stable, so rows that compare equal keep the order they came in. Size puts
        // the largest first; Age and Idle put the smallest time first, which is the oldest or the
        // longest unused.
        case FileSort::Size:
            std::stable_sort(rows.begin(), rows.end(),
                             [](const auto& a, const auto& b) { return a.info.bytes > b.info.bytes; });
            break;
        case FileSort::Age:
            std::stable_sort(rows.begin(), rows.end(),
                             [](const auto& a, const auto& b) { return a.info.created < b.info.created; });
            break;
        case FileSort::Idle:
            std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
                return last_activity(a) < last_activity(b);
            });
            break;
    }
    std::string out =
        "ID                NAME                            PEOPLE  SIZE       CREATED     IDLE  EXPIRES     "
        "REPORTS  "
        "BY\n";
    for (const auto& r : rows) {
        const std::uint64_t last = last_activity(r);
        // Whole days, rounded down: 200000 seconds give 2. The test comes first because the times
        // are unsigned, and a `last` later than `now` would wrap round to a huge number.
        const std::uint64_t idle_days = now > last ? (now - last) / 86400 : 0;
        out += text::pad_left_aligned(r.info.id, 16) + "  ";
        out += text::pad_left_aligned(text::shorten(r.info.name, 30), 30) + "  ";
        out += text::pad_right_aligned(std::to_string(r.info.people), 6) + "  ";
        out += text::pad_left_aligned(format_size(r.info.bytes), 9) + "  ";
        out += text::pad_left_aligned(date_of(r.info.created), 10) + "  ";
        out += text::pad_right_aligned(std::to_string(idle_days) + "d", 4) + "  ";
        out += text::pad_left_aligned(r.expires ? date_of(*r.expires) : "never", 10) + "  ";
        out += text::pad_right_aligned(std::to_string(r.reports), 7) + "  ";
        // The last column needs no padding, as nothing follows it.
        out += r.open ? r.ip : "key";
        out += '\n';
    }
    return out;
}

std::string links_table(const std::vector<doc::LinkInfo>& links) {
    if (links.empty()) return "No links (make one with `corvanta-server links create FILE --access view`).\n";
    std::string out = "LINK              ACCESS  CREATED               LABEL\n";
    for (const auto& l : links) {
        out += text::pad_left_aligned(l.id, 16) + "  ";
        out += text::pad_left_aligned(doc::access_name(l.access), 6) + "  ";
        out += text::pad_left_aligned(format_short_time(l.created), 20) + "  ";
        out += l.label;
        out += '\n';
    }
    return out;
}

std::string plugins_table(const std::vector<doc::PluginEntry>& entries) {
    if (entries.empty()) {
        return "No plugins yet (publish one with `corvanta-cli plugin publish FOLDER --server "
               "ws://host:port/?key=KEY`).\n";
    }
    // Each heading is as wide as its cell plus the two-space gap: ID takes 32 + 2 characters, so
    // VERSIONS starts at the 35th.
    std::string out =
        "ID                                VERSIONS            NAME                  AUTHOR            "
        "ACCESS  SIZE    "
        "   SHA-256\n";
    for (const auto& e : entries) {
        std::string versions;
        for (std::size_t i = 0; i < e.versions.size(); ++i) {
            if (i > 0) versions += ',';
            versions += e.versions[i];
        }
        out += text::pad_left_aligned(text::shorten(e.id, 32), 32) + "  ";
        // The joined list is shortened as one text, so a plugin with many versions shows only part
        // of them here.
        out += text::pad_left_aligned(text::shorten(versions, 18), 18) + "  ";
        out += text::pad_left_aligned(text::shorten(e.name, 20), 20) + "  ";
        out += text::pad_left_aligned(text::shorten(e.author, 16), 16) + "  ";
        out += text::pad_left_aligned(e.access, 6) + "  ";
        out += text::pad_left_aligned(format_size(e.bytes), 9) + "  ";
        // The cell holds just the first 16 characters of the hash; a shorter value leaves it
        // blank.
        if (e.sha256.size() >= 16) out += e.sha256.substr(0, 16);
        out += '\n';
    }
    return out;
}

std::string reports_text(const std::vector<doc::ReportInfo>& reports) {
    if (reports.empty()) return "No reports.\n";
    std::string out;
    for (const auto& r : reports) {
        out += format_short_time(r.at) + "  file " + r.file + " (" + text::shorten(r.name, 40) + ")  from " +
               r.ip + "  link " + r.link + "\n";
        out += "    " + r.reason + "\n";
    }
    return out;
}

// Both lines carry the same token, once as a join link and once as a web link.
std::string new_link_text(const ServerAddress& address, const doc::NewLink& link) {
    std::string out = "New " + std::string(doc::access_name(link.link.access)) + " link " + link.link.id +
                      " for file " + link.link.file + ":\n";
    out += "  " + address.join_link(link.link.file, link.token) + "\n";
    out += "  " + address.web_link(link.link.file, link.token) + "\n";
    out += "This is the only time the link is shown (the server keeps only a hash of its token).\n";
    return out;
}

// Meant for after the expected type didn't match: a Failed reply brings its own reason, and any
// other reply is described by its text.
std::string reply_error(const doc::ManageReply& reply) {
    if (const auto* f = reply.get_if<doc::ManageReply::Failed>()) return f->reason;
    return "the server answered " + net::wire::reply_text(reply);
}

std::string directory_reply_error(const doc::DirectoryReply& reply) {
    if (const auto* f = reply.get_if<doc::DirectoryReply::Failed>()) return f->reason;
    return "the server answered something else";
}

}  // namespace corvanta::server
