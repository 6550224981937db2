// Publishing: the files a new file's folder holds, the log lines, and the refusals of both paths in order.
#include "publish_fixture.hpp"

#include "corvanta/base/encoding.hpp"
#include "corvanta/base/hash.hpp"
#include "corvanta/store/store_access.hpp"
#include "files_test_util.hpp"

namespace publish_test {
namespace {

// Directory iteration has no set order, so the names are sorted before a test compares them with a
// written list.
std::vector<std::string> folder_names(const stdfs::path& folder) {
    std::vector<std::string> names;
    for (const auto& e : stdfs::directory_iterator(folder))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Puts together the eight bytes from `at`, lowest first, by starting at the highest: 01 and seven
// zeros stay 0 through seven steps, then (0 << 8) | 1 gives 1. The cast to uint8_t keeps a byte of
// 0x80 or more from being sign-extended over the bits already gathered. Nothing checks the length,
// so the caller must know that `at` + 8 bytes are there.
uint64_t u64_le(const std::string& s, size_t at) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i)
        v = (v << 8) | static_cast<uint8_t>(s[at + static_cast<size_t>(i)]);
    return v;
}

TEST_F(StoreTest, publish_with_the_key_leaves_exactly_the_four_files) {
    store::Store& s = open();
    // The capture is one for the whole process and still holds the lines of earlier tests, so the
    // count is taken before the publish and the search starts from it.
    size_t log_from = LogCapture::get().size();
    auto r = s.publish("  Roadmap\x01 ", one_page_document(), std::nullopt, nullptr);
    ASSERT_TRUE(r.ok()) << r.error();
    const std::string id = r->info.id;
    EXPECT_TRUE(corvanta::hex::is_lower_hex(id, 16));
    const stdfs::path folder = dir_ / "files" / id;
    EXPECT_EQ(folder_names(folder),
              (std::vector<std::string>{"links.json", "log.bin", "meta.json", "snapshot.bin"}));

    const std::string snap = read_file(folder / "snapshot.bin");
    // Stops the test on a short file, because u64_le below reads bytes 5 to 12 without a bounds
    // check.
    ASSERT_GE(snap.size(), 17u);
    EXPECT_EQ(snap.substr(0, 5), std::string("CVSN\x01", 5));
    EXPECT_EQ(u64_le(snap, 5), 1u);
    // The length is given because the text holds zero bytes, at which a plain literal would end.
    // The 13 bytes are four letters, a 01 byte and a little-endian 1, the same number the snapshot
    // holds at byte 5.
    EXPECT_EQ(read_file(folder / "log.bin"), std::string("CVLG\x01\x01\0\0\0\0\0\0\0", 13));

    auto links = store::read_links(folder / "links.json");
    ASSERT_TRUE(links.ok()) << links.error();
    // Must stop the test on any other count, since both links are indexed below.
    ASSERT_EQ(links->size(), 2u);
    EXPECT_EQ((*links)[0].label, "Published (edit)");
    EXPECT_EQ((*links)[0].access, store::Access::Edit);
    EXPECT_EQ((*links)[1].label, "Published (view)");
    EXPECT_EQ((*links)[1].access, store::Access::View);
    // The folder keeps only the hash of each token; the token itself is in the reply, so the two
    // are compared through hash_token.
    EXPECT_EQ((*links)[0].hash, store::links::hash_token(r->edit.token));
    EXPECT_EQ((*links)[1].hash, store::links::hash_token(r->view.token));
    EXPECT_EQ(r->edit.link.id, (*links)[0].id);
    EXPECT_EQ(r->view.link.file, id);
    EXPECT_EQ(r->edit.token.size(), 22u);

    // Comparing the whole text fixes the order of the keys, the indent and the missing final
    // newline, and also shows that a publish with the key writes no owner or address. Both times
    // are the fixture's `now_`, which open() puts in place of the store's clock.
    EXPECT_EQ(
        read_file(folder / "meta.json"),
        "{\n  \"name\": \"Roadmap\",\n  \"created\": 1700000000,\n  \"updated\": 1700000000,\n  \"seq\": 0,\n"
        "  \"opened\": 0\n}");
    EXPECT_FALSE(r->owner);
    EXPECT_EQ(r->info.name, "Roadmap");
    EXPECT_EQ(r->info.seq, 0u);
    EXPECT_EQ(r->info.people, 0u);
    // A file's size counts its snapshot and its 13-byte log, but not meta.json or links.json.
    EXPECT_EQ(r->info.bytes, snap.size() + 13);
    ASSERT_TRUE(store::StoreAccess::files(s).contains(id));
    EXPECT_EQ(store::StoreAccess::files(s).at(id).bytes, snap.size() + 13);
    EXPECT_FALSE(store::StoreAccess::files(s).at(id).journal);
    // When another logger was installed first, the capture stays empty and the check would fail
    // for no fault of the store. The logged size is the snapshot's alone, without the 13 bytes of
    // the log that `info.bytes` adds.
    if (LogCapture::get().installed) {
        EXPECT_TRUE(LogCapture::get().has(
            log_from, "event=published file=" + id + " bytes=" + std::to_string(snap.size()) + " by=key"));
    }

    // The published file is found again when the store opens.
    open();
    // open() destroyed the store that `s` was bound to and read the folder anew, so these checks
    // go through `store_` and see only what the disk held.
    ASSERT_TRUE(store::StoreAccess::files(*store_).contains(id));
    EXPECT_EQ(store::StoreAccess::files(*store_).at(id).meta.name, "Roadmap");
    EXPECT_EQ(store::StoreAccess::files(*store_).at(id).links.size(), 2u);
}

TEST_F(StoreTest, public_publish_keeps_the_owner_hash_and_address) {
    // Has to come before open(), which hands the settings to the store.
    settings_.open_publish = true;
    store::Store& s = open();
    size_t log_from = LogCapture::get().size();
    auto r = s.publish_public("", one_page_document(), ip("2001:db8::7"));
    ASSERT_TRUE(r.ok()) << r.error();
    ASSERT_TRUE(r->owner);
    EXPECT_EQ(r->owner->size(), 22u);
    EXPECT_EQ(r->info.name, "Doc");  // an empty name takes the document's own
    auto meta = store::read_meta(dir_ / "files" / r->info.id / "meta.json");
    ASSERT_TRUE(meta.ok()) << meta.error();
    // As with the links, the disk has the hash and only the reply has the token. Of the three
    // tokens tried below, just the owner's passes: the right to edit doesn't make an owner, and
    // neither does an empty token.
    EXPECT_EQ(meta->owner, store::links::hash_token(*r->owner));
    EXPECT_EQ(meta->ip, "2001:db8::7");
    EXPECT_TRUE(s.check_owner_token(r->info.id, *r->owner));
    EXPECT_FALSE(s.check_owner_token(r->info.id, r->edit.token));
    EXPECT_FALSE(s.check_owner_token(r->info.id, ""));
    if (LogCapture::get().installed) {
        // The size isn't known here, so the line is looked for in two pieces. Each search passes
        // on any line since `log_from`, so they don't prove that both pieces stand in one line.
        EXPECT_TRUE(LogCapture::get().has(log_from, "event=published file=" + r->info.id + " bytes="));
        EXPECT_TRUE(LogCapture::get().has(log_from, " ip=2001:db8::7 by=public"));
    }
}

TEST_F(StoreTest, names_are_cleaned_and_cut) {
    store::Store& s = open();
    struct Case {
        std::string given;
        std::string stored;
    };
    // The second name is all control characters: cleaning leaves nothing, and the document's own
    // name steps in as it does for an empty one. The third is written in pieces because "b" and
    // "c" are hex digits and would be read into the escape before them. The last starts with an
    // ideographic space (U+3000), which is trimmed like the plain space and the tab.
    const std::vector<Case> cases = {
        {std::string(300, 'x'), std::string(256, 'x')},
        {"\x01\x02\x7f", "Doc"},
        {"a\xe2\x80\xae"
         "b\xe2\x81\xa6"
         "c",
         "abc"},  // bidirectional controls dropped
        {"\xe3\x80\x80 Plan \t", "Plan"},
    };
    for (const auto& c : cases) {
        auto r = s.publish(c.given, one_page_document(), std::nullopt, nullptr);
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_EQ(r->info.name, c.stored);
        EXPECT_EQ(store::read_meta(dir_ / "files" / r->info.id / "meta.json")->name, c.stored);
    }
}

TEST_F(StoreTest, refusals_of_the_publishing_core) {
    settings_.max_files = 2;
    store::Store& s = open();
    // An empty list of changes makes no document, so it is refused as unreadable.
    auto bad = s.publish("x", {}, std::nullopt, nullptr);
    ASSERT_FALSE(bad.ok());
    // rfind with position 0 only matches at the start, which makes it a prefix test; the reason
    // after the prefix is left open.
    EXPECT_EQ(bad.error().rfind("the file couldn't be read: ", 0), 0u) << bad.error();

    // The quota check refuses by returning a text, and that text reaches the caller unchanged.
    auto refused = s.publish("x", one_page_document(), std::nullopt,
                             [](uint64_t) { return std::optional<std::string>("over quota"); });
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "over quota");
    // A refused publish must leave neither an entry nor a folder. If it did, it would also use up
    // one of the two places that the next publishes need.
    EXPECT_TRUE(store::StoreAccess::files(s).empty());
    EXPECT_TRUE(stdfs::is_empty(dir_ / "files"));

    ASSERT_TRUE(s.publish("a", one_page_document(), std::nullopt, nullptr).ok());
    ASSERT_TRUE(s.publish("b", one_page_document(), std::nullopt, nullptr).ok());
    // Two files are kept and the limit is 2, so the third is refused: the limit is the highest
    // count allowed, not the first one refused.
    auto full = s.publish("c", one_page_document(), std::nullopt, nullptr);
    ASSERT_FALSE(full.ok());
    EXPECT_EQ(full.error(), "the server keeps at most 2 files");
}

TEST_F(StoreTest, snapshot_over_the_file_limit_is_refused) {
    settings_.max_file_bytes = 10;
    store::Store& s = open();
    auto r = s.publish("x", one_page_document(), std::nullopt, nullptr);
    ASSERT_FALSE(r.ok());
    // Sizes are shown in whole MiB, so both the 10-byte limit and the small snapshot read as 0.
    EXPECT_EQ(r.error(), "the file is 0 MiB; this server keeps files up to 0 MiB");
}

TEST_F(StoreTest, a_failed_meta_write_leaves_no_folder_and_no_entry) {
    auto ops = std::make_shared<FailingOps>();
    store::Store& s = open(ops);
    // Set once the store is open, so that only the publish meets the failure. Renames onto other
    // names still go through, so the cleanup has to cope with a folder that may already hold
    // files.
    ops->fail_name = "meta.json";
    auto r = s.publish("x", one_page_document(), std::nullopt, nullptr);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().rfind("couldn't keep the file: ", 0), 0u) << r.error();
    EXPECT_TRUE(store::StoreAccess::files(s).empty());
    EXPECT_TRUE(stdfs::is_empty(dir_ / "files"));
}

// A publish is answered once its new file is on the disk whole: every folder sync it needs must succeed
// (`files/` after the new folder is made, the new folder after each file's rename into it), or the publish
// is refused as a failed write and leaves nothing behind, on either path.
TEST_F(StoreTest, a_publish_whose_folder_syncs_fail_is_refused_and_leaves_nothing) {
    using Faulty = store::testing::FaultyOps;
    using Q = doc::ManageRequest;
    using Reply = doc::ManageReply;
    // The number in the last four faults is how many syncs of the new folder go through before one
    // fails: 0 hits the one after snapshot.bin, 3 the one after meta.json. The cases therefore
    // depend on the order in which the store writes the four files.
    const struct Case {
        const char* what;
        Faulty::Fault fault;
    } cases[] = {
        {"files/ after the new folder is made", {Faulty::Call::SyncDir, EIO, "/files", true}},
        {"the folder after snapshot.bin", {Faulty::Call::SyncDir, EIO, "/files/", false, 0, true}},
        {"the folder after log.bin", {Faulty::Call::SyncDir, EIO, "/files/", false, 1, true}},
        {"the folder after links.json", {Faulty::Call::SyncDir, EIO, "/files/", false, 2, true}},
        {"the folder after meta.json", {Faulty::Call::SyncDir, EIO, "/files/", false, 3, true}},
    };
    for (const Case& c : cases) {
        for (const bool elsewhere : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (elsewhere ? ", written elsewhere" : ""));
            auto ops = std::make_shared<Faulty>();
            store::Store& s = open(ops);
            s.set_writes_elsewhere(elsewhere);
            // Added after open(), so no sync made while opening can set off the fault or use up
            // its count.
            ops->add(c.fault);
            // Stays empty when the publish goes through, so the prefix check below also fails for
            // a publish that should have been refused.
            std::string why;
            if (elsewhere) {
                auto out =
                    s.manage(ip("10.0.0.1"), Q{Q::Publish{"x", one_page_document()}}, store::FileView{});
                ASSERT_TRUE(out.pending);
                // On this path manage() only prepares the write, run() does the disk work, and
                // land_write() turns its result into the answer; the sync failure happens in run()
                // but is reported by land_write().
                out.pending->run();
                auto answer = std::get<store::ManageOutcome>(s.land_write(*out.pending));
                if (auto* failed = answer.reply.get_if<Reply::Failed>()) why = failed->reason;
            } else {
                auto r = s.publish("x", one_page_document(), std::nullopt, nullptr);
                if (!r.ok()) why = r.error();
            }
            EXPECT_EQ(why.rfind("couldn't keep the file: ", 0), 0u) << why;
            EXPECT_TRUE(store::StoreAccess::files(s).empty());
            EXPECT_TRUE(stdfs::is_empty(dir_ / "files"));
            // The store is closed before its folder is removed, and the next round opens on an
            // empty one.
            store_.reset();
            stdfs::remove_all(dir_);
        }
    }
}

// A store that writes elsewhere hands a publish's folder to its caller: the file exists for no request
// until the written folder is taken in, and a failed write is the answer and leaves nothing behind.
TEST_F(StoreTest, with_writes_elsewhere_a_file_exists_once_its_folder_is_written_and_taken_in) {
    using Q = doc::ManageRequest;
    using Reply = doc::ManageReply;
    auto ops = std::make_shared<FailingOps>();
    store::Store& s = open(ops);
    s.set_writes_elsewhere(true);
    const Q publish{Q::Publish{"x", one_page_document()}};
    // Asks through manage() as a client would, so it tells what requests can see, not what the
    // store holds inside.
    auto listed = [&] {
        auto out = s.manage(ip("10.0.0.1"), Q{Q::ListFiles{}}, store::FileView{});
        return out.reply.get_if<Reply::Files>()->files.size();
    };

    ops->fail_name = "meta.json";
    auto out = s.manage(ip("10.0.0.1"), publish, store::FileView{});
    ASSERT_TRUE(out.pending);
    out.pending->run();
    // The failed rename comes back here as an ordinary reply, after which neither the entry nor
    // the folder may remain.
    auto failed = std::get<store::ManageOutcome>(s.land_write(*out.pending));
    ASSERT_TRUE(failed.reply.is<Reply::Failed>());
    const std::string why = failed.reply.get_if<Reply::Failed>()->reason;
    EXPECT_EQ(why.rfind("couldn't keep the file: ", 0), 0u) << why;
    EXPECT_TRUE(store::StoreAccess::files(s).empty());
    EXPECT_TRUE(stdfs::is_empty(dir_ / "files"));

    ops->fail_name.clear();
    out = s.manage(ip("10.0.0.1"), publish, store::FileView{});
    ASSERT_TRUE(out.pending);
    EXPECT_EQ(listed(), 0u);
    out.pending->run();
    // Still nothing, although the folder is now written: the file becomes visible in land_write(),
    // not in run().
    EXPECT_EQ(listed(), 0u);
    auto done = std::get<store::ManageOutcome>(s.land_write(*out.pending));
    ASSERT_TRUE(done.reply.is<Reply::Published>());
    const std::string id = done.reply.get_if<Reply::Published>()->file.id;
    EXPECT_TRUE(store::StoreAccess::files(s).contains(id));
    EXPECT_TRUE(stdfs::exists(dir_ / "files" / id / "meta.json"));
    EXPECT_EQ(listed(), 1u);
}

TEST_F(StoreTest, public_path_refusals_come_in_order) {
    // Without open_publish the first message wins before any rate is taken.
    store::Store& closed = open();
    auto r = closed.publish_public("x", one_page_document(), ip("10.0.0.1"));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(
        r.error(),
        "this server takes files only from people who have its key: add ?key=\xe2\x80\xa6 to the address "
        "(its operator has the key)");

    // The store opened above was given the old settings, so these take effect with the next
    // open(). The hourly rate is set far above the few publishes made here, so that the refusals
    // come from the count of files.
    settings_.open_publish = true;
    settings_.max_files_per_ip = 20;
    settings_.publishes_per_hour = 1000;
    store::Store& s = open();
    for (int i = 0; i < 19; ++i)
        add_entry("v4-" + std::to_string(i), "10.0.0.1", 100);
    add_entry("mapped", "::ffff:10.0.0.1", 100);  // counts for 10.0.0.1
    add_entry("keyed", std::nullopt, 100);        // published with the key: never counts
    auto v4 = s.publish_public("x", one_page_document(), ip("10.0.0.1"));
    ASSERT_FALSE(v4.ok());
    EXPECT_EQ(
        v4.error(),
        "your address keeps 20 files on this server already, the most it may: remove one (with its owner "
        "token) or wait until one expires");
    // Another IPv4 address has a count of its own and isn't held back by its neighbour's 20 files.
    EXPECT_TRUE(s.publish_public("x", one_page_document(), ip("10.0.0.2")).ok());

    // IPv6: /64 (limit 20), /56 (40), /48 (80), the first key over its limit names its count.
    for (int i = 0; i < 45; ++i) {
        char buf[64];
        // With `i` from 0 to 44 the fourth group runs from 1 to 2d in hex, so each file has a /64
        // of its own while all 45 share one /56.
        std::snprintf(buf, sizeof buf, "2001:db8:0:%x::1", i % 200 + 1);  // spread over /64s of one /56
        add_entry("v6-" + std::to_string(i), buf, 100);
    }
    // This address lies in the /64 with group 0, which holds no file and passes. Its /56 holds 45,
    // over the limit of 40, so the refusal names 45; the /48 would have allowed 80.
    auto v6 = s.publish_public("x", one_page_document(), ip("2001:db8::5"));
    ASSERT_FALSE(v6.ok());
    EXPECT_EQ(
        v6.error(),
        "your address keeps 45 files on this server already, the most it may: remove one (with its owner "
        "token) or wait until one expires");
}

TEST_F(StoreTest, files_from_address_tallies_every_key) {
    settings_.open_publish = true;
    // Must come before add_entry, which puts its entries into the open store.
    open();
    add_entry("a", "2001:db8:0:1::9", 10);
    add_entry("b", "2001:db8:0:1::10", 20);
    add_entry("c", "2001:db8:0:2::1", 40);
    add_entry("d", "2001:db8:1::1", 80);
    add_entry("e", "not an address", 5);
    add_entry("f", "10.0.0.1", 7);
    using T = store::AddressTally;
    // Each tally holds the count of files, the factor on the limit and the bytes. The /64 has a
    // and b: 10 + 20 = 30. The /56 adds c for 70. The /48 finds no more, because d lies in
    // 2001:db8:1, another /48.
    EXPECT_EQ(store_->files_from_address("2001:db8:0:1::1"),
              (std::vector<T>{{2, 1, 30}, {3, 2, 70}, {3, 4, 70}}));
    EXPECT_EQ(store_->files_from_address("::ffff:10.0.0.1"), (std::vector<T>{{1, 1, 7}}));
    // Text that isn't an address is still tallied, matched as it stands.
    EXPECT_EQ(store_->files_from_address("not an address"), (std::vector<T>{{1, 1, 5}}));
    // An address without files gets one tally of zeros, not an empty list, so callers may read the
    // first element.
    EXPECT_EQ(store_->files_from_address("10.0.0.9"), (std::vector<T>{{0, 1, 0}}));
}

// The byte tallies the size check reads are kept as files change, never walked for: through a published
// file's edits, flushes, compactions (on this thread and in the background), closing, reopening and
// removal, they stay what a walk over every file finds, and the address's tally follows its files.
TEST_F(StoreTest, byte_tallies_follow_every_change_of_a_file) {
    settings_.open_publish = true;
    settings_.compact_after = 3;
    for (bool background : {false, true}) {
        SCOPED_TRACE(background ? "background compactions" : "compactions on the store's thread");
        // Clears the first round's files, which would otherwise count in the second.
        stdfs::remove_all(dir_);
        store::Store& s = open();
        s.set_background_compaction(background);
        auto a = s.publish_public("a", one_page_document(), *store::files::parse_address("10.0.0.1"));
        auto b = s.publish_public("b", one_page_document(), *store::files::parse_address("10.0.0.1"));
        auto c = s.publish_public("c", one_page_document(), *store::files::parse_address("2001:db8::1"));
        ASSERT_TRUE(a.ok() && b.ok() && c.ok());
        const std::string id = a->info.id;
        // Asks the store anew on each call; an IPv4 address has a single tally, so the first is
        // all of it.
        auto tally = [&s] { return s.files_from_address("10.0.0.1").front(); };
        EXPECT_EQ(tally().file_count, 2u);
        EXPECT_TRUE(store::StoreAccess::tallies_hold(s));

        auto opened = s.open_file(id);
        ASSERT_TRUE(opened.ok()) << opened.error();
        doc::Session session = std::move(opened).value();
        const doc::ClientId client = store::testing::join(session);
        s.log_changes(id, session);
        for (std::uint32_t n = 1; n <= 10; ++n) {
            const std::uint64_t before = tally().byte_total;
            store::testing::add_frame(session, client, n);
            EXPECT_FALSE(s.check_change_size(id, session, 100).has_value());
            s.log_changes(id, session);
            // The session's change reaches the tally through log_changes, before any flush: for
            // odd `n` nothing is flushed in this step at all.
            EXPECT_GT(tally().byte_total, before) << "the logged change counts at once";
            EXPECT_TRUE(store::StoreAccess::tallies_hold(s)) << "after change " << n;
            // Flushing after every second change has the tallies checked both with changes still
            // waiting to be flushed and right after a flush.
            if (n % 2 == 0) {
                EXPECT_TRUE(s.flush_logs().empty());
                EXPECT_TRUE(store::StoreAccess::tallies_hold(s)) << "after the flush of change " << n;
            }
        }
        s.settle();
        EXPECT_TRUE(store::StoreAccess::tallies_hold(s));
        // The session is moved into the store here and can't be used again; the reopening below
        // gets a new one.
        s.close_file(id, std::move(session));
        EXPECT_TRUE(s.flush_logs().empty());
        s.settle();
        EXPECT_TRUE(store::StoreAccess::tallies_hold(s)) << "after the closing";
        auto again = s.open_file(id);
        ASSERT_TRUE(again.ok()) << again.error();
        EXPECT_TRUE(store::StoreAccess::tallies_hold(s)) << "after the reopening";
        s.close_file(id, std::move(again).value());
        s.settle();
        ASSERT_TRUE(s.remove_file(b->info.id).ok());
        // The address published a and b, so removing b leaves one, while the file of the IPv6
        // address still counts.
        EXPECT_EQ(tally().file_count, 1u);
        EXPECT_EQ(s.files_from_address("2001:db8::1").front().file_count, 1u);
        EXPECT_TRUE(store::StoreAccess::tallies_hold(s)) << "after the removal";
        // A store opened on the same folder counts the same.
        const std::vector<store::AddressTally> kept = s.files_from_address("10.0.0.1");
        // Taken before open(), which destroys the store that `s` refers to.
        const std::uint64_t total = s.total_bytes();
        store::Store& reopened = open();
        EXPECT_EQ(reopened.files_from_address("10.0.0.1"), kept);
        EXPECT_EQ(reopened.total_bytes(), total);
    }
}

TEST(publish_quota, limits_pass_when_exactly_reached) {
    const uint64_t MiB = 1048576;
    using T = store::AddressTally;
    // `n` is the number of bytes asked for on top of what the tallies and `total` already hold.
    struct Case {
        std::vector<T> tallies;
        uint64_t total;
        uint64_t n;
        std::optional<std::string> refusal;
    };
    const std::string addr = "your address's files would take more than the ";
    // 3 MiB and 1 MiB make exactly the 4 MiB allowed; one byte more is refused. In the third case
    // the first tally passes, but the second, with factor 2, would hold 8 MiB and one byte, so the
    // refusal names 8. The server's total works alike: 5 bytes fill it and 6 are refused. In the
    // last case a plain sum would wrap round to 0 and pass, so the check mustn't rely on one.
    const std::vector<Case> cases = {
        {{{1, 1, 3 * MiB}}, 0, MiB, std::nullopt},
        {{{1, 1, 3 * MiB}}, 0, MiB + 1, addr + "4 MiB it may keep here: remove one first"},
        {{{1, 1, 0}, {1, 2, 7 * MiB}}, 0, MiB + 1, addr + "8 MiB it may keep here: remove one first"},
        {{{1, 1, 0}}, 100 * MiB - 5, 5, std::nullopt},
        {{{1, 1, 0}},
         100 * MiB - 5,
         6,
         "this server is full: it takes no more files for now (try again later, or another server)"},
        {{{1, 1, UINT64_MAX}}, 0, 1, addr + "4 MiB it may keep here: remove one first"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(store::files::address_quota(c.tallies, 4 * MiB, c.total, 100 * MiB, c.n), c.refusal);
}

}  // namespace
}  // namespace publish_test
