/*
 * Pins, byte for byte, the text an operator reads: the tables of files, links and plugins, the
 * list of reports, a new link's addresses and the errors for replies of the wrong kind. The
 * records are built by hand and the clock is a fixed number, so ages, dates, column widths and
 * cut-off names come out the same on every run.
 */
#include <gtest/gtest.h>

#include "corvanta/server/cli/output.hpp"

namespace corvanta::server {
namespace {

constexpr std::uint64_t kNow = 1741356309;  // 2025-03-07 14:05:09 UTC
constexpr std::uint64_t kDay = 86400;

// Sets only what the size, age and idle columns and the sorting need; people, reports, open, ip
// and expires keep their defaults unless a test fills them in.
doc::FileRow row(std::string id, std::string name, std::uint64_t bytes, std::uint64_t created,
                 std::uint64_t opened) {
    doc::FileRow r;
    r.info.id = std::move(id);
    r.info.name = std::move(name);
    r.info.bytes = bytes;
    r.info.created = created;
    r.info.updated = created;
    r.opened = opened;
    return r;
}

TEST(OperatorOutput, FilesTable) {
    EXPECT_EQ(files_table({}, FileSort::Size, kNow),
              "No files yet (publish one from Corvanta: File > Publish to server…).\n");
    // Sits on several edges at once: 31 letters are one too many for the 30-wide column, so 29 and
    // an ellipsis remain; 1048575 bytes, one short of a MiB, still print in KiB, rounded to
    // 1024.0; and 36 hours idle count as one whole day.
    auto a = row("aaaaaaaaaaaaaaaa", std::string(31, 'n'), 1048575, kNow - 10 * kDay, kNow - 36 * 3600);
    a.info.people = 3;
    a.reports = 2;
    a.open = true;
    a.ip = "192.0.2.7";
    a.expires = kNow + 20 * kDay;
    // Opened at 0 means no opening is known, so IDLE counts from the creation, 20 days ago.
    auto b = row("bbbbbbbbbbbbbbbb", "Plan", 1536, kNow - 20 * kDay, 0);
    b.ip = "198.51.100.1";  // published with the key: BY shows key
    // Times ahead of the clock must give 0d, not an unsigned wrap-around. The accented name takes
    // more bytes than characters, so it shows that padding counts characters.
    auto c = row("cccccccccccccccc", "Été", 1536, kNow + kDay, kNow + kDay);
    const std::string header =
        "ID                NAME                            PEOPLE  SIZE       CREATED     IDLE  EXPIRES     "
        "REPORTS  BY\n";
    const std::string la =
        "aaaaaaaaaaaaaaaa  nnnnnnnnnnnnnnnnnnnnnnnnnnnnn…       3  1024.0 KiB  2025-02-25    1d  2025-03-27  "
        "      2  "
        "192.0.2.7\n";
    const std::string lb =
        "bbbbbbbbbbbbbbbb  Plan                                 0  1.5 KiB    2025-02-15   20d  never        "
        "     0  key\n";
    const std::string lc =
        "cccccccccccccccc  Été                                  0  1.5 KiB    2025-03-08    0d  never        "
        "     0  key\n";
    EXPECT_EQ(files_table({a, b, c}, FileSort::None, kNow), header + la + lb + lc);
    // Size: largest first, equal sizes keep the reply's order.
    EXPECT_EQ(files_table({b, a, c}, FileSort::Size, kNow), header + la + lb + lc);
    // The same two equal sizes given the other way round: the output follows the input, so the
    // order of ties is not an accident of the rows' contents.
    EXPECT_EQ(files_table({c, b}, FileSort::Size, kNow), header + lc + lb);
    // Oldest creation first: b at 20 days, a at 10, then c, whose creation lies ahead.
    EXPECT_EQ(files_table({a, b, c}, FileSort::Age, kNow), header + lb + la + lc);
    // Longest idle first: b at 20 days, a at 1, c at 0.
    EXPECT_EQ(files_table({c, a, b}, FileSort::Idle, kNow), header + lb + la + lc);
}

TEST(OperatorOutput, LinksPluginsReports) {
    EXPECT_EQ(links_table({}),
              "No links (make one with `corvanta-server links create FILE --access view`).\n");
    const doc::LinkInfo l1{"0123456789abcdef", "F", doc::Access::Comment, "Reviewers", kNow};
    const doc::LinkInfo l2{"fedcba9876543210", "F", doc::Access::Edit, "", 0};
    // A 7-letter access overflows its 6-wide column and shifts the rest of its row by one, since
    // cells here aren't cut. An empty label leaves the two separating spaces at the line's end.
    EXPECT_EQ(links_table({l1, l2}),
              "LINK              ACCESS  CREATED               LABEL\n"
              "0123456789abcdef  comment  2025-03-07 14:05 UTC  Reviewers\n"
              "fedcba9876543210  edit    1970-01-01 00:00 UTC  \n");

    EXPECT_EQ(plugins_table({}),
              "No plugins yet (publish one with `corvanta-cli plugin publish FOLDER --server "
              "ws://host:port/?key=KEY`).\n");
    doc::PluginEntry p;
    p.id = "com.example.sticky-notes";
    p.name = "Sticky Notes for everyone here";
    p.author = "Example";
    p.access = "write";
    p.bytes = 2048;
    p.sha256 = "0123456789abcdef0123";
    // Joined with commas these take 22 characters, so the 18-wide column keeps 17 and an ellipsis.
    // The hash above is cut to its first 16 characters without one.
    p.versions = {"1.0.0", "1.2.0", "2.0.0-beta"};
    doc::PluginEntry q = p;
    q.id = "x";
    // A hash too short for those 16 characters prints as an empty cell, not as a partial hash.
    q.sha256 = "short";
    q.versions = {"1"};
    EXPECT_EQ(plugins_table({p, q}),
              "ID                                VERSIONS            NAME                  AUTHOR            "
              "ACCESS  "
              "SIZE       SHA-256\n"
              "com.example.sticky-notes          1.0.0,1.2.0,2.0.0…  Sticky Notes for ev…  Example           "
              "write   "
              "2.0 KiB    0123456789abcdef\n"
              "x                                 1                   Sticky Notes for ev…  Example           "
              "write   "
              "2.0 KiB    \n");

    EXPECT_EQ(reports_text({}), "No reports.\n");
    // One letter over the 40 that fit here, so 39 and an ellipsis remain.
    const doc::ReportInfo r{kNow, "F", std::string(41, 'n'), "L", "192.0.2.7", "spam"};
    EXPECT_EQ(reports_text({r, r}), std::string("2025-03-07 14:05 UTC  file F (") + std::string(39, 'n') +
                                        "…)  from 192.0.2.7  link L\n    spam\n" +
                                        "2025-03-07 14:05 UTC  file F (" + std::string(39, 'n') +
                                        "…)  from 192.0.2.7  link L\n    spam\n");
}

TEST(OperatorOutput, NewLinkAndUnexpectedReplies) {
    const doc::NewLink link{{"0123456789abcdef", "F1", doc::Access::View, "", 0}, "TOKEN"};
    // A plain ws address at the root path gets the short host= form of the join link.
    EXPECT_EQ(new_link_text(ServerAddress{"127.0.0.1:47900", "/", Scheme::Ws}, link),
              "New view link 0123456789abcdef for file F1:\n"
              "  corvanta://join?host=127.0.0.1:47900&file=F1&token=TOKEN\n"
              "  ws://127.0.0.1:47900/?file=F1&token=TOKEN\n"
              "This is the only time the link is shown (the server keeps only a hash of its token).\n");
    // With wss and a path of its own, the join link carries the whole address in server= instead,
    // because host= alone would lose both.
    EXPECT_EQ(new_link_text(ServerAddress{"studio:443", "/collab/", Scheme::Wss}, link),
              "New view link 0123456789abcdef for file F1:\n"
              "  corvanta://join?server=wss://studio:443/collab/&file=F1&token=TOKEN\n"
              "  wss://studio:443/collab/?file=F1&token=TOKEN\n"
              "This is the only time the link is shown (the server keeps only a hash of its token).\n");
    EXPECT_EQ(reply_error(doc::ManageReply::Failed{"no such file"}), "no such file");
    // A reply that isn't a failure has no text of its own, so the message names its kind; the
    // directory's version below stays general.
    EXPECT_EQ(reply_error(doc::ManageReply::Done{}), "the server answered Done");
    EXPECT_EQ(directory_reply_error(doc::DirectoryReply::Failed{"off"}), "off");
    EXPECT_EQ(directory_reply_error(doc::DirectoryReply::Ready{true}), "the server answered something else");
}

}  // namespace
}  // namespace corvanta::server
