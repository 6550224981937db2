/*
 * Drives the store's `manage()` with one request at a time and checks both halves of the outcome:
 * the reply for the asker, and the side fields (`revoked_links`, `removed_file`,
 * `blocked_address`) that report what changed. Each test seeds its own `StoreOnDisk`, then reaches
 * through `StoreAccess` to set settings, swap the disk calls or read the file table. When writes
 * are done elsewhere the outcome also carries a `pending` write, which has to be run and then
 * handed to `land_write()` to get the final answer. Swapped disk calls go in after the seeding, so
 * that only the request under test meets their failures.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <string>
#include <vector>

#include "corvanta/store/requests.hpp"
#include "corvanta/store/store_access.hpp"
#include "sharing_fixture.hpp"

namespace corvanta::store {
namespace {

using sharing_testing::link_with;
using sharing_testing::StoreOnDisk;
using Q = doc::ManageRequest;
using Reply = doc::ManageReply;

// Gives a fixed text for any other kind of reply, so a comparison with an expected reason fails
// readably instead of following a null pointer.
std::string failure(const ManageOutcome& o) {
    auto* f = o.reply.get_if<Reply::Failed>();
    return f ? f->reason : "(not a failure)";
}

// A link that also carries a code: the token is sealed under keys derived from the code. `token`
// is copied into `link_with` because `seal` still needs it afterwards.
Link coded(std::string id, std::string token, std::string code) {
    Link l = link_with(std::move(id), token);
    l.code = links::seal(links::derive_code_keys(code), token).value();
    return l;
}

// The limit is counted per address and is checked before the file is looked up. Sixty refused
// renames use up the minute's budget, so request 61, also about a missing file, gets the limit's
// message and not the "isn't on the server" one.
TEST(Manage, ChangeLimitComesFirst) {
    StoreOnDisk s;
    const auto peer = IpAddr::v4(192, 0, 2, 1);
    const FileView none;
    // Sixty changes a minute: spend them on refusals about a file that doesn't exist.
    for (int i = 0; i < 60; ++i)
        EXPECT_EQ(failure(s.store.manage(peer, Q{Q::RenameFile{"nope", "x"}}, none)),
                  "this file isn't on the server (it may have been removed)");
    EXPECT_EQ(failure(s.store.manage(peer, Q{Q::RemoveFile{"nope"}}, none)),
              "too many changes to this server's files from your address: wait a minute and try again");
    // A refused block must leave `blocked_address` unset, since that field reports a block that
    // was made. The listings and the `RemovePerson` refusal below still get their usual replies
    // with the budget spent, so the limit doesn't stand in front of them.
    auto refused = s.store.manage(peer, Q{Q::BlockIp{"1.2.3.4"}}, none);
    EXPECT_FALSE(refused.blocked_address);
    EXPECT_TRUE(s.store.manage(peer, Q{Q::ListFiles{}}, none).reply.is<Reply::Files>());
    EXPECT_TRUE(s.store.manage(peer, Q{Q::ListBlocked{}}, none).reply.is<Reply::Blocked>());
    EXPECT_EQ(failure(s.store.manage(peer, Q{Q::RemovePerson{"f", 3}}, none)),
              "removing someone from a file is done by the server's hub");
    // Another address has its own budget.
    EXPECT_TRUE(
        s.store.manage(IpAddr::v4(192, 0, 2, 2), Q{Q::BlockIp{"::ffff:1.2.3.4"}}, none).blocked_address ==
        IpAddr::v4(1, 2, 3, 4));
}

// A team link lasts only while the file still has a link with a code. Revoking `c1` leaves `c2`,
// so the team link stays; revoking `c2` takes the team link with it, while the plain link `p`
// survives.
TEST(Manage, RevokingEndsTeamLinksWithTheLastCode) {
    StoreOnDisk s;
    store::StoreAccess::settings(s.store).team_access = doc::Access::Edit;
    s.add_file("f",
               {coded("c1", "tok1", "GGGGGGGGG"), coded("c2", "tok2", "HHHHHHHHH"), link_with("p", "plain")});
    ASSERT_TRUE(s.store.team_request("f").ok());
    // `team_request` has just added its link at the back of the list. The id is copied out because
    // the link itself is erased further down.
    const std::string team_id = StoreAccess::files(s.store)["f"].links.back().id;
    const auto peer = IpAddr::v4(192, 0, 2, 1);
    const FileView none;

    auto first = s.store.manage(peer, Q{Q::RevokeLink{"f", "c1"}}, none);
    EXPECT_TRUE(first.reply.is<Reply::Done>());
    EXPECT_EQ(first.revoked_links, (std::vector<std::pair<std::string, std::string>>{{"f", "c1"}}));
    // Four links less `c1`: `c2`, `p` and the team link.
    EXPECT_EQ(StoreAccess::files(s.store)["f"].links.size(), 3u);

    auto last = s.store.manage(peer, Q{Q::RevokeLink{"f", "c2"}}, none);
    // Pairs of file id and link id, with the link that was asked for first and the team link that
    // fell with it second.
    EXPECT_EQ(last.revoked_links,
              (std::vector<std::pair<std::string, std::string>>{{"f", "c2"}, {"f", team_id}}));
    ASSERT_EQ(StoreAccess::files(s.store)["f"].links.size(), 1u);
    EXPECT_EQ(s.links_json("f").find("\"team\""), std::string::npos);

    // Revoking the same link twice is a failure the second time, not a silent success.
    EXPECT_EQ(failure(s.store.manage(peer, Q{Q::RevokeLink{"f", "c2"}}, none)), "that file has no such link");
}

TEST(Manage, TeamLinksWhoseRemovalCantBeWrittenStillClose) {
    StoreOnDisk s;
    store::StoreAccess::settings(s.store).team_access = doc::Access::View;
    s.add_file("f", {coded("c1", "tok1", "JJJJJJJJJ")});
    ASSERT_TRUE(s.store.team_request("f").ok());
    const std::string team_id = StoreAccess::files(s.store)["f"].links.back().id;
    // The revoke's own write succeeds; the team cleanup's fails.
    int renames = 0;
    // Fails the second rename alone with EIO and passes the others to `FlakyOps`. The count lives
    // in the test's `renames`, which outlasts the store's use of it here.
    struct CountingOps : sharing_testing::FlakyOps {
        int* n;
        explicit CountingOps(int* c) : n(c) {}
        int rename(const std::filesystem::path& from, const std::filesystem::path& to) override {
            if (++*n == 2) {
                errno = EIO;
                return -1;
            }
            return FlakyOps::rename(from, to);
        }
    };
    // Installed after `add_file` and `team_request`, so their renames aren't counted and number 1
    // is the revoke's own.
    StoreAccess::ops(s.store) = std::make_shared<CountingOps>(&renames);
    auto out = s.store.manage(IpAddr::v4(192, 0, 2, 1), Q{Q::RevokeLink{"f", "c1"}}, FileView{});
    EXPECT_TRUE(out.reply.is<Reply::Done>());
    // The team link is reported as revoked although its removal never reached the disk, so whoever
    // acts on the list still closes it.
    EXPECT_EQ(out.revoked_links,
              (std::vector<std::pair<std::string, std::string>>{{"f", "c1"}, {"f", team_id}}));
    // The team link stays on disk but no longer admits anyone: the file isn't shared now.
    ASSERT_EQ(StoreAccess::files(s.store)["f"].links.size(), 1u);
    EXPECT_TRUE(StoreAccess::files(s.store)["f"].links[0].team);
    EXPECT_FALSE(links::shared_now(StoreAccess::files(s.store)["f"].links));
}

TEST(Manage, RemovingFilesAndAskingAboutOwnedOnes) {
    StoreOnDisk s;
    s.add_file("f", {link_with("a", "t")});
    const auto peer = IpAddr::v4(192, 0, 2, 1);
    auto missing = s.store.manage(peer, Q{Q::RemoveFile{"nope"}}, FileView{});
    EXPECT_EQ(failure(missing), "this file isn't on the server (it may have been removed)");
    EXPECT_FALSE(missing.removed_file);
    auto removed = s.store.manage(peer, Q{Q::RemoveFile{"f"}}, FileView{});
    EXPECT_TRUE(removed.reply.is<Reply::Done>());
    EXPECT_EQ(removed.removed_file, "f");
    EXPECT_FALSE(std::filesystem::exists(s.folder("f")));

    // Two hundred equal pairs: the limit and the answer both count entries asked about, so
    // duplicates aren't merged. One more, 201, is refused as a whole.
    std::vector<std::pair<std::string, std::string>> asked(200, {"nope", "token"});
    auto owned = s.store.manage(peer, Q{Q::OwnedFiles{asked}}, FileView{});
    ASSERT_TRUE(owned.reply.is<Reply::Owned>());
    EXPECT_EQ(owned.reply.get_if<Reply::Owned>()->files.size(), 200u);
    asked.push_back({"nope", "token"});
    EXPECT_EQ(failure(s.store.manage(peer, Q{Q::OwnedFiles{asked}}, FileView{})),
              "ask about at most 200 files at a time");
}

// With the disk's part left to the caller, a removal serves the file no more at once and tells the hub to
// close its room; the folder goes when the caller runs the write, and the answer is given after it.
TEST(Manage, ARemovalLeavesItsFolderToTheCallerAndAnswersOnceItIsDeleted) {
    StoreOnDisk s;
    s.add_file("f", {link_with("a", "t")});
    // Has to be set before `manage()`, which otherwise deletes the folder itself before returning.
    s.store.set_writes_elsewhere(true);
    auto out = s.store.manage(IpAddr::v4(192, 0, 2, 1), Q{Q::RemoveFile{"f"}}, FileView{});
    EXPECT_EQ(out.removed_file, "f");
    ASSERT_TRUE(out.pending);
    // Between `manage()` and `run()` the two views differ: the table has already dropped the file
    // while its folder is still on the disk.
    EXPECT_FALSE(StoreAccess::files(s.store).contains("f"));
    EXPECT_TRUE(std::filesystem::exists(s.folder("f")));
    out.pending->run();
    EXPECT_FALSE(std::filesystem::exists(s.folder("f")));
    auto answer = std::get<ManageOutcome>(s.store.land_write(*out.pending));
    EXPECT_TRUE(answer.reply.is<Reply::Done>());
    // The removal was announced in the first outcome, so the landed answer doesn't announce it
    // again.
    EXPECT_FALSE(answer.removed_file);
}

// The system's calls, but for a removal's own: the rename of the file's folder and the sync of `files/`
// fail while asked; each sync of `files/` that succeeds notes whether the folder's name was gone by then.
struct RemovalOps final : disk::FileOps {
    std::filesystem::path folder;
    bool fail_rename = false;
    bool fail_sync = false;
    bool synced_gone = false;
    int rename(const std::filesystem::path& from, const std::filesystem::path& to) override {
        // Matches on the source path, so renames of anything else go through even while this
        // failure is on.
        if (fail_rename && from == folder) {
            errno = EIO;
            return -1;
        }
        return disk::FileOps::rename(from, to);
    }
    int sync_dir(const std::filesystem::path& dir) override {
        if (dir == folder.parent_path()) {
            if (fail_sync) {
                errno = EIO;
                return -1;
            }
            // Looks for the original name only, so a folder renamed aside counts as gone. Once
            // set, the flag stays set.
            if (!std::filesystem::exists(folder)) synced_gone = true;
        }
        return disk::FileOps::sync_dir(dir);
    }
};

// A removal is answered as done only once the folder's name is gone from `files/` on the disk (the
// folder synced after it went), or a power loss could bring the file back. When that can't be made sure
// of, the removal is refused as a deletion that failed, and the folder stays whole: under its name when it
// couldn't be renamed aside, renamed aside when `files/` couldn't be synced after.
TEST(Manage, ARemovalIsDoneOnceItsFolderIsGoneFromTheDisk) {
    const struct Case {
        const char* what;
        bool fail_rename = false;
        bool fail_sync = false;
        const char* left = "";  // the folder's name when the removal fails
    } cases[] = {
        {"a sound disk"},
        {"the folder's rename failing", true, false, "f"},
        {"the sync of files/ failing", false, true, "f.removed"},
    };
    for (const Case& c : cases) {
        // Each case runs with the deletion done inside `manage()` and with it left to the caller;
        // the final answer and what is on the disk must be the same.
        for (const bool elsewhere : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (elsewhere ? ", deleted elsewhere" : ""));
            StoreOnDisk s;
            s.add_file("f", {link_with("a", "t")});
            // A file inside the folder, to tell a folder kept whole from one that was partly
            // emptied. The temporary stream is flushed and closed at the end of this statement.
            std::ofstream(s.folder("f") / "meta.json") << "{}";
            auto ops = std::make_shared<RemovalOps>();
            ops->folder = s.folder("f");
            ops->fail_rename = c.fail_rename;
            ops->fail_sync = c.fail_sync;
            StoreAccess::ops(s.store) = ops;
            s.store.set_writes_elsewhere(elsewhere);
            ManageOutcome out = s.store.manage(IpAddr::v4(192, 0, 2, 1), Q{Q::RemoveFile{"f"}}, FileView{});
            // Set even in the cases where the deletion fails, because the file stops being served
            // either way.
            EXPECT_EQ(out.removed_file, "f");
            if (out.pending) {
                out.pending->run();
                // `land_write` finishes before `out` is overwritten, so the pending write held in
                // the old outcome is still there while it is used.
                out = std::get<ManageOutcome>(s.store.land_write(*out.pending));
            }
            EXPECT_FALSE(StoreAccess::files(s.store).contains("f"));
            const auto files = s.folder("f").parent_path();
            if (!c.fail_rename && !c.fail_sync) {
                EXPECT_TRUE(out.reply.is<Reply::Done>()) << failure(out);
                EXPECT_TRUE(ops->synced_gone);
                // An empty `files/` also rules out a leftover `f.removed`.
                EXPECT_TRUE(std::filesystem::is_empty(files));
                continue;
            }
            EXPECT_EQ(failure(out), "it is no longer served, but its folder " + (files / c.left).string() +
                                        " couldn't be deleted (Input/output error); delete it by hand");
            EXPECT_TRUE(std::filesystem::exists(files / c.left / "meta.json"));
            std::vector<std::string> names;
            for (const auto& e : std::filesystem::directory_iterator(files))
                names.push_back(e.path().filename().string());
            // The whole listing is compared, so exactly one name may remain: `f` when the rename
            // failed, `f.removed` when the sync did, never both.
            EXPECT_EQ(names, std::vector<std::string>{c.left});
        }
    }
}

TEST(Manage, TeamList) {
    StoreOnDisk s;
    // Live presence for `b` alone; the checks below show 42 coming back as `seq` and 3 as
    // `people`. The other files have none and must still be listed.
    const FileView live = [](std::string_view id) -> std::optional<FilePresence> {
        if (id == "b") return FilePresence{42, 3};
        return std::nullopt;
    };
    EXPECT_EQ(failure(s.store.manage(IpAddr(), Q{Q::TeamList{}}, live)),
              "this server keeps no team list (its operator can turn one on with team_files)");
    store::StoreAccess::settings(s.store).team_access = doc::Access::Comment;
    store::StoreAccess::settings(s.store).web_url = "https://corvanta.example/app/";
    // The newest change comes first, so `c` (90) leads. `a` and `b` tie at 50, and `b` (Alpha)
    // comes before `a` (Zeta) although it was added later. `d` is the newest of all at 99 but its
    // link has no code, so three files are listed and not four.
    s.add_file("a", {coded("1", "t1", "KKKKKKKKK")}, "Zeta").meta.updated = 50;
    s.add_file("b", {coded("2", "t2", "MMMMMMMMM")}, "Alpha").meta.updated = 50;
    s.add_file("c", {coded("3", "t3", "NNNNNNNNN")}, "Newest").meta.updated = 90;
    s.add_file("d", {link_with("4", "t4")}, "Not shared").meta.updated = 99;
    auto out = s.store.manage(IpAddr(), Q{Q::TeamList{}}, live);
    auto* team = out.reply.get_if<Reply::Team>();
    ASSERT_TRUE(team);
    EXPECT_EQ(team->web, "https://corvanta.example/app/");
    ASSERT_EQ(team->files.size(), 3u);
    EXPECT_EQ(team->files[0].file.id, "c");
    EXPECT_EQ(team->files[1].file.id, "b");
    EXPECT_EQ(team->files[1].file.people, 3u);
    EXPECT_EQ(team->files[1].file.seq, 42u);
    EXPECT_EQ(team->files[2].file.id, "a");
    EXPECT_EQ(team->files[2].access, doc::Access::Comment);
}

}  // namespace
}  // namespace corvanta::store
