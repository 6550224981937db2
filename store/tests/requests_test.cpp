// The hub's questions to the store, reports, blocked addresses, expiry and the small file operations.
#include <set>
#include <thread>

#include "publish_fixture.hpp"

#include "corvanta/base/no_wait.hpp"
#include "corvanta/store/records/reply_text.hpp"
#include "corvanta/store/store_access.hpp"

namespace publish_test {
namespace {

using Reply = doc::ManageReply;
using Req = doc::ManageRequest;

TEST_F(StoreTest, blocked_addresses_are_sorted_canonical_and_refused) {
    store::Store& s = open();
    for (const char* a : {"10.0.0.10", " 10.0.0.2 ", "2001:db8::5", "::ffff:10.0.0.5", "9.255.255.255"})
        ASSERT_TRUE(s.set_blocked(a, true).ok()) << a;
    // An IPv6 address is kept as the /64 every client of it is known by.
    EXPECT_EQ(
        read_file(dir_ / "blocked.json"),
        "[\n  \"9.255.255.255\",\n  \"10.0.0.2\",\n  \"10.0.0.5\",\n  \"10.0.0.10\",\n  \"2001:db8::\"\n]");
    // A repeated block still succeeds and answers with the form that is kept, not the one that was
    // given.
    EXPECT_EQ(s.set_blocked("2001:db8::5", true)->value.to_string(), "2001:db8::");

    struct Case {
        const char* address;
        std::optional<std::string> refusal;
    };
    const std::string no = "this server doesn't accept connections from your address";
    for (const Case& c : std::vector<Case>{{"10.0.0.2", no},
                                           {"10.0.0.3", std::nullopt},
                                           {"2001:db8::1234", no},
                                           {"2001:db8:0:1::5", std::nullopt},
                                           {"::ffff:10.0.0.10", no}})
        EXPECT_EQ(s.admit_connection(ip(c.address)), c.refusal) << c.address;

    auto bad = s.set_blocked("example", true);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error(), "`example` isn't an IP address");

    // Blocking again or unblocking an unknown address changes and writes nothing.
    stdfs::remove(dir_ / "blocked.json");
    // The file was deleted just before, so a write by either call would bring it back.
    EXPECT_TRUE(s.set_blocked("::ffff:10.0.0.5", true).ok());
    EXPECT_TRUE(s.set_blocked("10.9.9.9", false).ok());
    EXPECT_FALSE(stdfs::exists(dir_ / "blocked.json"));

    for (const char* a : {"10.0.0.10", "10.0.0.2", "2001:db8::", "10.0.0.5", "9.255.255.255"})
        ASSERT_TRUE(s.set_blocked(a, false).ok());
    EXPECT_EQ(read_file(dir_ / "blocked.json"), "[]");

    // The list comes back when the store opens again.
    ASSERT_TRUE(s.set_blocked("2001:db8::9", true).ok());
    open();
    EXPECT_EQ(store_->blocked_texts(), std::vector<std::string>{"2001:db8::"});
}

// A list changed at random, against a set: every change leaves the list it was made from as it was, and
// the chunks split and go as they fill and empty.
TEST(BlockedList, ChangesMakeNewListsAndLeaveTheOldAsTheyWere) {
    std::set<net::IpAddr> model;
    store::BlockedList list;
    std::vector<net::IpAddr> start;
    // The even numbers below 3000 give 1500 addresses; 258, for one, becomes 10.0.1.2.
    for (std::uint32_t i = 0; i < 3000; i += 2)
        start.push_back(net::IpAddr::v4(10, 0, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)));
    // The model is filled first, since assign takes start by move and its content can't be relied
    // on afterwards.
    model.insert(start.begin(), start.end());
    list.assign(std::move(start));
    std::uint32_t x = 7;
    for (int step = 0; step < 20000; ++step) {
        // The sequence starts from a fixed 7 and wraps at 32 bits, so each run makes the same
        // changes and a failure can be repeated.
        x = x * 1103515245 + 12345;
        // Mostly within the block the list started with, now and then beyond it either way.
        const std::uint32_t n = (x >> 8) % 4000;
        const net::IpAddr ip =
            net::IpAddr::v4(n < 200 ? 9 : 10, 0, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n));
        // About two steps in three block an address. After step 15000 each one does, so the run
        // ends with the list growing.
        const bool block = (x >> 4) % 3 != 0 || step > 15000;
        const std::vector<net::IpAddr> before = list.all();
        store::BlockedList next = list.changed(ip, block);
        // changed() hands back a new list; if it edited a chunk the old list still uses, the copy
        // taken before would no longer match.
        ASSERT_EQ(list.all(), before);
        if (block) {
            model.insert(ip);
        } else {
            model.erase(ip);
        }
        list = next;
        ASSERT_EQ(list.contains(ip), block);
        ASSERT_EQ(list.size(), model.size());
    }
    // The set is walked in order, so this compares the order across chunks as well as the content.
    EXPECT_EQ(list.all(), std::vector<net::IpAddr>(model.begin(), model.end()));
    for (std::uint32_t n = 0; n < 4000; ++n) {
        const net::IpAddr ip = net::IpAddr::v4(10, 0, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n));
        EXPECT_EQ(list.contains(ip), model.contains(ip)) << ip.to_string();
    }
    // A single chunk would leave splitting untested. The loop then holds the chunks to their
    // bounds: none empty, each under twice kChunk.
    EXPECT_GT(list.share()->size(), 1u);
    for (const auto& chunk : *list.share()) {
        EXPECT_FALSE(chunk->empty());
        EXPECT_LT(chunk->size(), 2 * store::BlockedList::kChunk);
    }
    // Emptied one by one.
    for (const net::IpAddr& ip : model)
        list = list.changed(ip, false);
    EXPECT_TRUE(list.empty());
    // The last chunk has to go with its last address, so that the list of chunks is empty too.
    EXPECT_TRUE(list.share()->empty());
}

TEST_F(StoreTest, blocked_list_has_a_cap) {
    store::Store& s = open();
    std::vector<net::IpAddr> full;
    for (uint32_t i = 0; i < store::kMaxBlocked; ++i)
        full.push_back(net::IpAddr::v4(10, static_cast<uint8_t>(i >> 16), static_cast<uint8_t>(i >> 8),
                                       static_cast<uint8_t>(i)));
    store::StoreAccess::blocked(s).assign(std::move(full));
    // Blocking an address that is already listed adds nothing and so passes even at the cap.
    EXPECT_TRUE(s.set_blocked("10.0.0.7", true).ok());
    auto r = s.set_blocked("11.0.0.1", true);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "at most 100000 addresses can be blocked");
}

TEST_F(StoreTest, server_key_and_links) {
    store::Store& s = open();
    // The check answers with the refusal text; an empty optional means the key is right.
    EXPECT_EQ(s.check_server_key(s.server_key()), std::nullopt);
    EXPECT_EQ(s.check_server_key("nope"), "wrong server key");
    store::StoreAccess::settings(s).open_publish = true;
    EXPECT_EQ(
        s.check_server_key(""),
        "wrong server key (this server is open to the public: publish without a key, with an up-to-date "
        "Corvanta)");

    auto pub = s.publish("f", one_page_document(), std::nullopt, nullptr);
    ASSERT_TRUE(pub.ok());
    const std::string id = pub->info.id;
    auto edit = s.check_link(id, pub->edit.token);
    ASSERT_TRUE(edit.ok());
    EXPECT_EQ(edit->link, pub->edit.link.id);
    EXPECT_EQ(edit->access, store::Access::Edit);
    EXPECT_EQ(s.check_link(id, pub->view.token)->access, store::Access::View);
    EXPECT_EQ(s.check_link(id, "x").error(), "this link isn't valid (it may have been revoked)");
    // The token belongs to a real file, but the unknown id decides: the answer is about the file,
    // not the link.
    EXPECT_EQ(s.check_link("0000000000000000", pub->edit.token).error(),
              "this file isn't on the server (it may have been removed)");

    // A team link counts only with the team list's access and while the file is shared by a join code.
    store::FileEntry& e = store::StoreAccess::files(s).at(id);
    // e refers to the entry inside the store, so the changes below count from the next check_link
    // on, without a reload.
    store::Link team = e.links[0];
    team.id = "team";
    team.access = store::Access::Comment;
    team.hash = store::links::hash_token("team-token");
    team.team = "team-token";
    e.links.push_back(team);
    const std::string bad = "this link isn't valid (it may have been revoked)";
    EXPECT_EQ(s.check_link(id, "team-token").error(), bad);  // no team list
    store::StoreAccess::settings(s).team_access = store::Access::Comment;
    EXPECT_EQ(s.check_link(id, "team-token").error(), bad);  // not shared by a code
    // The code goes on another link of the file, links[1]: the team link doesn't have to carry it
    // itself.
    e.links[1].code = store::Sealed{"c", "t"};
    EXPECT_EQ(s.check_link(id, "team-token")->link, "team");
    // The link still has Comment access; once the team list says Edit the two no longer agree, and
    // the same token is refused.
    store::StoreAccess::settings(s).team_access = store::Access::Edit;
    EXPECT_EQ(s.check_link(id, "team-token").error(), bad);
}

TEST_F(StoreTest, owner_tokens_and_host_info) {
    // Values in settings_ have to be set before open(); once the store exists, the tests change
    // its settings through StoreAccess.
    settings_.open_publish = true;
    settings_.idle_secs = 1000;
    settings_.operator_contact = "  ops@example.org \n";
    store::Store& s = open();
    auto pub = s.publish_public("p", one_page_document(), ip("10.1.1.1"));
    ASSERT_TRUE(pub.ok()) << pub.error();
    auto keyed = s.publish("k", one_page_document(), std::nullopt, nullptr);
    ASSERT_TRUE(keyed.ok());

    auto server = s.server_info(ip("10.1.1.1"), "", "");
    ASSERT_TRUE(server.ok());
    EXPECT_EQ(server->operator_contact, "ops@example.org");
    EXPECT_TRUE(server->open_publish);
    EXPECT_EQ(server->idle_seconds, 1000u);
    EXPECT_EQ(server->max_file_mb, 64u);
    EXPECT_FALSE(server->expires);

    auto mine = s.server_info(ip("10.1.1.1"), pub->info.id, *pub->owner);
    ASSERT_TRUE(mine.ok());
    // The file was published at now_ and the idle period is 1000 seconds, so it runs out at now_ +
    // 1000.
    EXPECT_EQ(mine->expires, now_ + 1000);
    const std::string refused =
        "that owner token doesn't manage a file of that id here (it may have been removed or expired)";
    EXPECT_EQ(s.server_info(ip("10.1.1.1"), "", *pub->owner).error(), refused);
    EXPECT_EQ(s.server_info(ip("10.1.1.1"), keyed->info.id, *pub->owner).error(), refused);
    // The idle period is set, yet a file published with the key has no expiry.
    EXPECT_FALSE(s.host_info(keyed->info.id).expires);
    EXPECT_FALSE(s.check_owner_token(keyed->info.id, ""));
}

TEST_F(StoreTest, change_sizes_against_the_three_limits) {
    const uint64_t MiB = 1048576;
    settings_.max_file_bytes = 4 * MiB;
    settings_.max_bytes_per_ip = 6 * MiB;
    settings_.max_total_bytes = 20 * MiB;
    store::Store& s = open();
    doc::Session none = doc::Session::create(doc::Document::new_empty("x"), {});
    add_entry("pub1", "10.0.0.1", 3 * MiB);
    add_entry("pub2", "10.0.0.1", 2 * MiB);
    add_entry("keyed", std::nullopt, 3 * MiB);
    add_entry("big", std::nullopt, 11 * MiB);
    const std::string file_limit =
        "this file has reached the server's limit of 4 MiB: that change wasn't kept";
    struct Case {
        const char* file;
        uint64_t n;
        std::optional<std::string> refusal;
    };
    // Each limit is met exactly and then passed by one byte. keyed goes from 3 to 4 MiB, the file
    // limit; pub2 adds 1 MiB to the 5 of its address and reaches 6, while being itself at 3. An
    // unknown file counts as holding nothing, so it may take the full 4 MiB.
    const std::vector<Case> cases = {
        {"keyed", MiB, std::nullopt},  // exactly the file limit
        {"keyed", MiB + 1, file_limit},
        {"pub2", MiB, std::nullopt},  // the address reaches exactly 6 MiB
        {"pub2", MiB + 1,
         "the files published from this file's address have reached their 6 MiB: that change wasn't kept"},
        {"missing", 4 * MiB, std::nullopt},
        {"missing", 4 * MiB + 1, file_limit},
    };
    for (const auto& c : cases)
        EXPECT_EQ(s.check_change_size(c.file, none, c.n), c.refusal) << c.file << " " << c.n;
    // The server total: 19 MiB stored.
    store::StoreAccess::settings(s).max_total_bytes = 19 * MiB + 10;
    // The address limit is moved out of the way, so that the total alone can refuse pub1. 10 bytes
    // fill the server exactly; the eleventh is over.
    store::StoreAccess::settings(s).max_bytes_per_ip = 100 * MiB;
    EXPECT_EQ(s.check_change_size("pub1", none, 10), std::nullopt);
    EXPECT_EQ(s.check_change_size("pub1", none, 11), "this server is full: that change wasn't kept");
    EXPECT_EQ(s.check_change_size("keyed", none, 11), std::nullopt);  // published with the key
}

TEST_F(StoreTest, reports_are_cleaned_kept_and_capped) {
    store::Store& s = open();
    auto pub = s.publish("Reported", one_page_document(), std::nullopt, nullptr);
    ASSERT_TRUE(pub.ok());
    const std::string id = pub->info.id;
    // Blanks, a control character, a tab and a right-to-left mark clean away to nothing, which
    // counts as no reason given.
    EXPECT_EQ(s.report(id, std::nullopt, ip("10.0.0.1"), " \x01\t\xe2\x80\x8f ").value,
              "say what is wrong with the file");
    EXPECT_EQ(s.report("0000000000000000", std::nullopt, ip("10.0.0.1"), "bad").value,
              "this file isn't on the server (it may have been removed)");
    // report() answers with a refusal text, or with an empty optional when the report was kept.
    EXPECT_EQ(s.report(id, std::nullopt, ip("2001:db8::1"), "line\none").value, std::nullopt);
    EXPECT_EQ(s.report(id, std::string("link1"), ip("10.0.0.1"), std::string(600, 'z')).value, std::nullopt);
    auto kept = store::read_reports(dir_ / "reports.json");
    ASSERT_TRUE(kept.ok()) << kept.error();
    ASSERT_EQ(kept->size(), 2u);
    // The line feed has become a blank, the missing link is stored as empty text, and the address
    // is kept in full, not cut to its /64 as in the blocked list.
    EXPECT_EQ((*kept)[0], (doc::ReportInfo{now_, id, "Reported", "", "2001:db8::1", "line one"}));
    EXPECT_EQ((*kept)[1].link, "link1");
    EXPECT_EQ((*kept)[1].reason, std::string(500, 'z'));

    // These go straight into memory and bring the 2 real reports to 1000, the most that are kept;
    // they reach the file with the next report.
    for (int i = 0; i < 998; ++i)
        store::StoreAccess::reports(s).push_back(
            std::make_shared<const doc::ReportInfo>(doc::ReportInfo{1, id, "n", "", "x", std::to_string(i)}));
    // The 1001st report pushes the first one out.
    EXPECT_EQ(s.report(id, std::nullopt, ip("10.0.0.1"), "newest").value, std::nullopt);
    kept = store::read_reports(dir_ / "reports.json");
    ASSERT_EQ(kept->size(), 1000u);
    EXPECT_EQ(kept->front().reason, std::string(500, 'z'));
    EXPECT_EQ(kept->back().reason, "newest");
    auto rows = s.file_rows(nullptr);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].reports, 1000u);
}

TEST_F(StoreTest, expiry_takes_only_idle_public_files_not_in_use) {
    settings_.idle_secs = 86400;
    store::Store& s = open();
    const uint64_t t = now_;
    add_entry("public", "10.0.0.1", 1);
    add_entry("opened-late", "10.0.0.1", 1);
    add_entry("in-room", "10.0.0.1", 1);
    add_entry("keyed", std::nullopt, 1);
    for (auto& [id, e] : store::StoreAccess::files(s))
        e.meta.created = e.meta.updated = t;
    store::StoreAccess::files(s).at("opened-late").meta.opened = t + 10;
    // in-room is made to look in use, with a journal and the Open state, without a real session.
    store::StoreAccess::files(s).at("in-room").journal.emplace();
    store::StoreAccess::files(s).at("in-room").state = store::FileState::Open;
    for (const char* id : {"public", "opened-late", "in-room", "keyed"})
        stdfs::create_directories(dir_ / "files" / id);

    // One second short of the period nothing goes, but the sweep still sets the next one 600
    // seconds ahead.
    now_ = t + 86400 - 1;
    s.expire();
    EXPECT_EQ(store::StoreAccess::files(s).size(), 4u);
    EXPECT_EQ(store::StoreAccess::next_sweep(s), now_ + 600);
    // The period is over at exactly 86400 seconds. opened-late has been idle for 86390 and stays.
    // expire() works here although the next sweep isn't due yet: the due time holds back
    // admit_connection, not a direct call.
    now_ = t + 86400;
    s.expire();
    EXPECT_FALSE(store::StoreAccess::files(s).contains("public"));
    EXPECT_FALSE(stdfs::exists(dir_ / "files" / "public"));
    EXPECT_TRUE(store::StoreAccess::files(s).contains("opened-late"));
    // Ten days on, opened-late goes too. in-room is past the period but in use, and keyed has no
    // publisher address.
    now_ = t + 10 * 86400;
    s.expire();
    EXPECT_FALSE(store::StoreAccess::files(s).contains("opened-late"));
    EXPECT_TRUE(store::StoreAccess::files(s).contains("in-room"));
    EXPECT_TRUE(store::StoreAccess::files(s).contains("keyed"));

    // Files never expire with an idle period of 0.
    store::StoreAccess::settings(s).idle_secs = 0;
    // in-room is closed first, so that the period of 0 is what keeps it.
    store::StoreAccess::files(s).at("in-room").journal.reset();
    store::StoreAccess::files(s).at("in-room").state = store::FileState::Closed;
    s.expire();
    EXPECT_TRUE(store::StoreAccess::files(s).contains("in-room"));
}

TEST_F(StoreTest, the_sweep_runs_when_a_connection_comes_after_it_is_due) {
    settings_.idle_secs = 100;
    store::Store& s = open();
    add_entry("old", "10.0.0.1", 1);
    // With a period of 100 the file is already due for removal; what still holds it back is
    // next_sweep, set one second ahead.
    store::StoreAccess::files(s).at("old").meta.created = now_ - 100;
    store::StoreAccess::next_sweep(s) = now_ + 1;
    EXPECT_EQ(s.admit_connection(ip("10.0.0.1")), std::nullopt);
    EXPECT_TRUE(store::StoreAccess::files(s).contains("old"));
    // The sweep is due at the very second of next_sweep, and running it moves that 600 seconds on.
    now_ += 1;
    EXPECT_EQ(s.admit_connection(ip("10.0.0.1")), std::nullopt);
    EXPECT_FALSE(store::StoreAccess::files(s).contains("old"));
    EXPECT_EQ(store::StoreAccess::next_sweep(s), now_ + 600);
}

TEST_F(StoreTest, the_serving_stores_sweep_leaves_each_removal_to_its_turn_and_the_deletion_elsewhere) {
    // Made as the hub makes them, on a thread where a wait ends the process.
    corvanta::no_wait::enforce();
    settings_.idle_secs = 100;
    store::Store& s = open();
    // From here on admission doesn't remove files itself; expiry_due() hands out their ids and
    // expire_file() takes them one at a time.
    s.set_writes_elsewhere(true);
    for (const char* id : {"old", "opened", "young"}) {
        add_entry(id, "10.0.0.1", 1);
        stdfs::create_directories(dir_ / "files" / id);
    }
    store::StoreAccess::files(s).at("old").meta.created = now_ - 100;
    store::StoreAccess::files(s).at("opened").meta.created = now_ - 100;
    store::StoreAccess::files(s).at("young").meta.created = now_;
    store::StoreAccess::next_sweep(s) = now_;
    {
        // The guard covers this block alone, so settle() runs after it has been lifted.
        const corvanta::no_wait::Forbid hub;
        // The connection is admitted; nothing is removed or deleted while it is.
        EXPECT_EQ(s.admit_connection(ip("10.0.0.1")), std::nullopt);
        EXPECT_TRUE(store::StoreAccess::files(s).contains("old"));
        EXPECT_TRUE(stdfs::exists(dir_ / "files" / "old"));
        // Admitting the connection didn't use up the sweep: the ids are still handed out here,
        // once.
        EXPECT_EQ(s.expiry_due(), (std::vector<std::string>{"old", "opened"}));
        EXPECT_EQ(store::StoreAccess::next_sweep(s), now_ + 600);
        EXPECT_TRUE(s.expiry_due().empty()) << "not due again before its time";
    }
    // The removal's turn comes once nothing of the file runs in the background (the statistics the
    // sweep writes).
    s.settle();
    const corvanta::no_wait::Forbid hub;
    // In its turn: no longer served at once, its folder deleted by whoever runs the write.
    auto pending = s.expire_file("old");
    ASSERT_NE(pending, nullptr);
    // The entry leaves the map at once, while the folder stays until the pending write runs.
    EXPECT_FALSE(store::StoreAccess::files(s).contains("old"));
    EXPECT_TRUE(stdfs::exists(dir_ / "files" / "old"));
    // The folder is deleted on a thread of its own, not the one under the guard, and that thread
    // is joined before the folder is looked for.
    std::thread([&] { pending->run(); }).join();
    EXPECT_FALSE(stdfs::exists(dir_ / "files" / "old"));
    (void)s.land_write(*pending);
    // A file opened since the sweep found it is kept; so is one gone meanwhile.
    store::StoreAccess::files(s).at("opened").journal.emplace();
    store::StoreAccess::files(s).at("opened").state = store::FileState::Open;
    EXPECT_EQ(s.expire_file("opened"), nullptr);
    EXPECT_EQ(s.expire_file("old"), nullptr);
    EXPECT_TRUE(stdfs::exists(dir_ / "files" / "opened"));
    EXPECT_TRUE(store::StoreAccess::files(s).contains("young"));
}

TEST_F(StoreTest, rename_and_new_links) {
    // Publishing makes two links, edit and view, so with a limit of 3 there is room for one more.
    settings_.max_links = 3;
    auto ops = std::make_shared<FailingOps>();
    store::Store& s = open(ops);
    auto pub = s.publish("Old", one_page_document(), std::nullopt, nullptr);
    ASSERT_TRUE(pub.ok());
    const std::string id = pub->info.id;
    EXPECT_EQ(s.rename_file(id, " \t ").error(), "give the file a name");
    EXPECT_EQ(s.rename_file("nope", "x").error(), "this file isn't on the server (it may have been removed)");
    // The write of meta.json is made to fail. The name in memory has to stay as it was, or it
    // would differ from the one on disk.
    ops->fail_name = "meta.json";
    auto failed = s.rename_file(id, "New");
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().rfind("couldn't rename the file: ", 0), 0u);
    EXPECT_EQ(store::StoreAccess::files(s).at(id).meta.name, "Old");
    ops->fail_name.clear();
    ASSERT_TRUE(s.rename_file(id, " New ").ok());
    EXPECT_EQ(store::read_meta(dir_ / "files" / id / "meta.json")->name, "New");

    auto link = s.add_link(id, store::Access::Comment, "  for \x01review ");
    ASSERT_TRUE(link.ok()) << link.error();
    EXPECT_EQ(link->value.link.label, "for review");
    EXPECT_EQ(link->value.link.access, store::Access::Comment);
    EXPECT_EQ(s.check_link(id, link->value.token)->access, store::Access::Comment);
    // The text is kept to show that a refused link leaves the file byte for byte as it was.
    const std::string before = read_file(dir_ / "files" / id / "links.json");
    auto over = s.add_link(id, store::Access::View, "");
    ASSERT_FALSE(over.ok());
    EXPECT_EQ(over.error(), "a file has at most 3 links: revoke one first");
    EXPECT_EQ(read_file(dir_ / "files" / id / "links.json"), before);
}

// A request is answered as done only once what it wrote is on the disk: a rename, a new link or a block
// whose file's folder can't be synced after the file was replaced is refused, and the store goes on with
// what it had (a crash may still bring the file back as it was).
TEST_F(StoreTest, a_request_whose_folder_sync_fails_is_refused) {
    auto ops = std::make_shared<FailingOps>();
    store::Store& s = open(ops);
    auto pub = s.publish("Old", one_page_document(), std::nullopt, nullptr);
    ASSERT_TRUE(pub.ok());
    const std::string id = pub->info.id;
    const size_t links = store::StoreAccess::files(s).at(id).links.size();
    ops->fail_dir_syncs = true;

    auto renamed = s.rename_file(id, "New");
    ASSERT_FALSE(renamed.ok());
    EXPECT_EQ(renamed.error().rfind("couldn't rename the file: ", 0), 0u) << renamed.error();
    EXPECT_EQ(store::StoreAccess::files(s).at(id).meta.name, "Old");
    // The new meta.json was in place before the folder's sync failed: the old one is put back.
    EXPECT_EQ(store::read_meta(dir_ / "files" / id / "meta.json")->name, "Old");
    EXPECT_FALSE(s.add_link(id, store::Access::View, "more").ok());
    EXPECT_EQ(store::StoreAccess::files(s).at(id).links.size(), links);
    auto blocked = s.manage(ip("10.0.0.9"), doc::ManageRequest{Req::BlockIp{"1.2.3.4"}}, nullptr);
    EXPECT_TRUE(blocked.reply.is<Reply::Failed>()) << store::debug_text(blocked.reply);
    EXPECT_FALSE(blocked.blocked_address);

    ops->fail_dir_syncs = false;
    ASSERT_TRUE(s.rename_file(id, "New").ok());
    EXPECT_EQ(store::StoreAccess::files(s).at(id).meta.name, "New");
    EXPECT_EQ(store::read_meta(dir_ / "files" / id / "meta.json")->name, "New");
}

TEST_F(StoreTest, owner_requests_are_routed) {
    settings_.open_publish = true;
    settings_.idle_secs = 50;
    store::Store& s = open();
    auto pub = s.publish_public("Mine", one_page_document(), ip("10.2.2.2"));
    ASSERT_TRUE(pub.ok()) << pub.error();
    const std::string id = pub->info.id;
    // managed is the one file the caller may manage; an empty optional stands for none.
    auto reply_of = [&](const std::optional<std::string>& managed, doc::ManageRequest req) {
        return s.manage_as_owner(ip("10.2.2.2"), managed, req, nullptr).reply;
    };
    EXPECT_EQ(reply_of(id, Req::RemoveFile{"other"}),
              Reply(Reply::Failed{"an owner token manages only its own file"}));
    EXPECT_EQ(reply_of(std::nullopt, Req::RenameFile{id, "x"}),
              Reply(Reply::Failed{"an owner token manages only its own file"}));
    // These are refused even with a managed file, and RemovePerson even though it names that file.
    // The index in the message tells which request failed.
    for (doc::ManageRequest r :
         {doc::ManageRequest(Req::ListFiles{}), doc::ManageRequest(Req::ListReports{}),
          doc::ManageRequest(Req::BlockIp{"1.2.3.4"}), doc::ManageRequest(Req::ListBlocked{}),
          doc::ManageRequest(Req::ListFileRows{}), doc::ManageRequest(Req::UnblockIp{"1.2.3.4"}),
          doc::ManageRequest(Req::RemovePerson{id, 1})})
        EXPECT_EQ(reply_of(id, r), Reply(Reply::Failed{"that needs the server key"})) << r.index();

    Req::OwnedFiles asked;
    // One pair has the right token, one an edit link's token in place of the owner's, one an
    // unknown id. Answers come in the order asked, and a pair that fails leaves an empty place,
    // not a shorter list.
    asked.files = {{id, *pub->owner}, {id, pub->edit.token}, {"missing", *pub->owner}};
    auto owned = reply_of(std::nullopt, asked);
    ASSERT_TRUE(owned.is<Reply::Owned>());
    const auto& files = owned.get_if<Reply::Owned>()->files;
    ASSERT_EQ(files.size(), 3u);
    ASSERT_TRUE(files[0]);
    EXPECT_EQ(*files[0], (doc::OwnedFile{"Mine", {pub->edit.link.id, pub->view.link.id}, now_ + 50}));
    EXPECT_FALSE(files[1]);
    EXPECT_FALSE(files[2]);
    // Each of the 201 pairs is good by itself, so it is the number that gets the whole request
    // refused.
    asked.files.assign(201, {id, *pub->owner});
    EXPECT_EQ(reply_of(std::nullopt, asked), Reply(Reply::Failed{"ask about at most 200 files at a time"}));

    // Publishing without the key answers Hosted with the owner token and the expiry.
    auto hosted = reply_of(std::nullopt, Req::Publish{"Second", one_page_document()});
    ASSERT_TRUE(hosted.is<Reply::Hosted>()) << store::debug_text(hosted);
    const auto& h = *hosted.get_if<Reply::Hosted>();
    EXPECT_EQ(h.file.name, "Second");
    EXPECT_EQ(h.owner.size(), 22u);
    EXPECT_EQ(h.expires, now_ + 50);
    EXPECT_TRUE(s.check_owner_token(h.file.id, h.owner));

    store::StoreAccess::settings(s).open_publish = false;
    // Marks the end of the log so far, so that lines from earlier requests can't satisfy the
    // search.
    size_t log_from = LogCapture::get().size();
    auto refused = reply_of(std::nullopt, Req::Publish{"Third", one_page_document()});
    ASSERT_TRUE(refused.is<Reply::Failed>());
    if (LogCapture::get().installed) {
        EXPECT_TRUE(
            LogCapture::get().has(log_from, "event=publish_refused ip=10.2.2.2 reason=\"this server takes"));
    }
}

TEST_F(StoreTest, library_fetches_and_missing_features) {
    store::Store& s = open();
    auto pub = s.publish("Lib", one_page_document(), std::nullopt, nullptr);
    ASSERT_TRUE(pub.ok());
    const std::string id = pub->info.id;
    using LQ = doc::LibraryRequest;
    using LR = doc::LibraryReply;
    EXPECT_TRUE(s.library_request(ip("10.0.0.1"), id, store::Access::Edit, LQ::FetchLibrary{})
                    .reply.is<LR::NoLibrary>());
    EXPECT_EQ(s.library_request(ip("10.0.0.1"), "missing", store::Access::Edit, LQ::FetchLibrary{}).reply,
              LR(LR::Failed{"this file isn't on the server (it may have been removed)"}));
    // Version 3 is set in memory while no bundle is on disk yet, so the Current reply that follows
    // can't depend on reading one.
    store::StoreAccess::files(s).at(id).meta.library = store::LibraryMeta{"lib", "Lib", 3};
    EXPECT_EQ(
        s.library_request(ip("10.0.0.1"), id, store::Access::View, LQ::FetchLibrary{3, std::nullopt}).reply,
        LR(LR::Current{3}));
    { std::ofstream(dir_ / "files" / id / "library-3.bin", std::ios::binary) << "BUNDLE"; }
    // The caller has version 2 and the file is at 3, so the bundle is sent: the 6 bytes of
    // "BUNDLE".
    auto fetched =
        s.library_request(ip("10.0.0.1"), id, store::Access::View, LQ::FetchLibrary{2, std::nullopt});
    ASSERT_TRUE(fetched.reply.is<LR::LibraryBundle>());
    EXPECT_EQ(fetched.reply.get_if<LR::LibraryBundle>()->version, 3u);
    EXPECT_EQ(fetched.reply.get_if<LR::LibraryBundle>()->bundle.size(), 6u);
    // Without the numbered file the older "library.bin" is sent, and with neither the fetch names that one.
    std::filesystem::remove(dir_ / "files" / id / "library-3.bin");
    { std::ofstream(dir_ / "files" / id / "library.bin", std::ios::binary) << "OLD"; }
    fetched = s.library_request(ip("10.0.0.1"), id, store::Access::View, LQ::FetchLibrary{2, std::nullopt});
    ASSERT_TRUE(fetched.reply.is<LR::LibraryBundle>());
    EXPECT_EQ(fetched.reply.get_if<LR::LibraryBundle>()->bundle.size(), 3u);
    std::filesystem::remove(dir_ / "files" / id / "library.bin");
    EXPECT_EQ(
        s.library_request(ip("10.0.0.1"), id, store::Access::View, LQ::FetchLibrary{2, std::nullopt}).reply,
        LR(LR::Failed{"can't open library.bin: No such file or directory"}));
    EXPECT_EQ(s.library_request(ip("10.0.0.1"), id, store::Access::View, LQ::PublishLibrary{}).reply,
              LR(LR::Failed{"you can only view this file: publishing its library needs an edit link"}));
    // A library without statistics yet answers with an empty list of weeks.
    EXPECT_EQ(s.library_request(ip("10.0.0.1"), id, store::Access::Edit, LQ::ListWeeks{}).reply,
              LR(LR::ActionList{}));
}

TEST_F(StoreTest, save_rewrites_meta_of_opened_files) {
    store::Store& s = open();
    auto pub = s.publish("Saved", one_page_document(), std::nullopt, nullptr);
    ASSERT_TRUE(pub.ok());
    const std::string id = pub->info.id;
    store::StoreAccess::files(s).at(id).meta.opened = now_ + 5;
    s.save({});
    EXPECT_EQ(store::read_meta(dir_ / "files" / id / "meta.json")->opened, now_ + 5);
    EXPECT_EQ(store::StoreAccess::files(s).at(id).opened_written, now_ + 5);
}

}  // namespace
}  // namespace publish_test

namespace publish_test {
namespace {

TEST_F(StoreTest, hostile_record_files_leave_the_other_files_serving) {
    store::Store& s = open();
    auto good = s.publish("Good", one_page_document(), std::nullopt, nullptr);
    std::vector<std::string> bad_ids;
    // Makes one file for each entry of cases below, whose index is used on bad_ids too; a fifth
    // case needs a fifth file.
    for (int i = 0; i < 4; ++i) {
        auto r = s.publish("Bad", one_page_document(), std::nullopt, nullptr);
        ASSERT_TRUE(r.ok());
        bad_ids.push_back(r->info.id);
    }
    ASSERT_TRUE(good.ok());
    struct Case {
        const char* file;
        std::string bytes;
        std::string error;
    };
    // The number -1 ends at column 24, and the closing quote of the bad label is at 38. The nested
    // brackets fail at the second one, however many follow.
    const std::vector<Case> cases = {
        {"meta.json", "{\"name\":\"a\",\"created\":-1,\"updated\":2}",
         "invalid value: integer `-1`, expected u64 at line 1 column 24"},
        {"meta.json", std::string(1048577, ' '), "meta.json is 1048577 bytes, over the 1048576-byte cap"},
        {"links.json", "[{\"id\":\"i\",\"access\":\"edit\",\"label\":\"\xff\",\"created\":1,\"hash\":\"h\"}]",
         "invalid unicode code point at line 1 column 38"},
        {"links.json", std::string(100000, '[') + std::string(100000, ']'),
         "invalid type: sequence, expected a string at line 1 column 2"},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        std::ofstream(dir_ / "files" / bad_ids[i] / cases[i].file, std::ios::binary | std::ios::trunc)
            << cases[i].bytes;
    }
    // The first address is valid, but one bad element costs the whole list: the store opens with
    // nothing blocked.
    std::ofstream(dir_ / "blocked.json", std::ios::binary) << "[\"10.0.0.1\", {}]";
    std::ofstream(dir_ / "reports.json", std::ios::binary) << "{\"at\":1}";

    // The damaged files are read by this second open. s was bound to the first store, so the
    // checks use store_.
    open();
    EXPECT_TRUE(store::StoreAccess::files(*store_).contains(good->info.id));
    EXPECT_TRUE(store_->check_link(good->info.id, good->edit.token).ok());
    std::string notices;
    for (const auto& n : store_->notices())
        notices += n + "\n";
    for (size_t i = 0; i < cases.size(); ++i) {
        EXPECT_FALSE(store::StoreAccess::files(*store_).contains(bad_ids[i])) << cases[i].error;
        EXPECT_NE(notices.find(cases[i].error), std::string::npos) << cases[i].error << "\n" << notices;
    }
    EXPECT_NE(notices.find("invalid type: map, expected a string at line 1 column 13"), std::string::npos)
        << notices;
    EXPECT_NE(notices.find("invalid type: map, expected a sequence at line 1 column 0"), std::string::npos)
        << notices;
    EXPECT_TRUE(store::StoreAccess::blocked(*store_).empty());
    EXPECT_TRUE(store::StoreAccess::reports(*store_).empty());
}

TEST_F(StoreTest, serving_start_runs_one_sweep) {
    settings_.idle_secs = 100;
    store::Store& s = open();
    auto r = s.publish_public("x", one_page_document(), ip("10.0.0.1"));
    ASSERT_FALSE(r.ok());  // not open to the public: use the core with a publisher address instead
    // The publisher address makes the file subject to the idle period; without one it would be
    // kept.
    auto pub = s.publish("x", one_page_document(), ip("10.0.0.1"), nullptr);
    ASSERT_TRUE(pub.ok()) << pub.error();
    const std::string id = pub->info.id;
    store::StoreAccess::files(s).at(id).meta.created = store::StoreAccess::files(s).at(id).meta.updated = 5;
    // The changed times have to reach meta.json, since the next store learns of the file from
    // disk.
    s.update_meta(id);
    store_.reset();
    auto served = store::Store::open_for_serving(dir_, settings_);
    ASSERT_TRUE(served.ok()) << served.error().text;
    // Neither expire() nor a connection came in between: opening for serving did the sweep by
    // itself.
    EXPECT_FALSE(store::StoreAccess::files(*served).contains(id));
    EXPECT_FALSE(stdfs::exists(dir_ / "files" / id));
}

}  // namespace
}  // namespace publish_test
