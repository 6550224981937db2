/*
 * Runs the store's link, join code and team link operations on a temporary data directory and
 * checks their answers, the links in memory and links.json on disk. A typed code becomes a lookup
 * id, the code index leads from that id to files, and the token is unsealed from the matching
 * link. Renames made to fail show that a change reaches memory only when its write succeeds.
 * Lookup ids of dropped codes go to a capped list of retired ids. The fixture's clock is moved by
 * hand, so lockouts and refills pass without waiting.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "corvanta/base/log.hpp"
#include "corvanta/store/store_access.hpp"
#include "sharing_fixture.hpp"

namespace corvanta::store {
namespace {

using sharing_testing::link_with;
using sharing_testing::StoreOnDisk;

// Gives a link the code a person would type, without going through make_join_code, so a test can
// choose the code and even repeat it. The token must be at most 32 characters, because a refused
// seal has no value to return.
Sealed sealed_for(std::string_view code, std::string_view token) {
    return links::seal(links::derive_code_keys(code), token).value();
}

// Follows one lookup id carried by two links of the same file, to show that the index entry lives
// as long as any link needs it.
TEST(Links, ListingAndRevoking) {
    StoreOnDisk s;
    Link a = link_with("aaaa000000000001", "tok-a");
    a.code = sealed_for("AAAAAAAAA", "tok-a");
    Link b = link_with("aaaa000000000002", "tok-b");
    b.code = a.code;  // the same lookup id on two links of one file
    Link c = link_with("aaaa000000000003", "tok-c", doc::Access::View);
    s.add_file("f1", {a, b, c});
    // Kept as a copy because the link that carries it is revoked before the last checks.
    const std::string lookup = a.code->hash;

    auto listed = s.store.list_links("f1");
    ASSERT_TRUE(listed.ok());
    ASSERT_EQ(listed.value().size(), 3u);
    EXPECT_EQ(listed.value()[2],
              (doc::LinkInfo{"aaaa000000000003", "f1", doc::Access::View, "label tok-c", 1000}));
    EXPECT_EQ(s.store.list_links("nope").error(), "this file isn't on the server (it may have been removed)");

    // Link ids are compared exactly: the same id in upper case is not found, and an empty id gets
    // the same answer.
    struct Refusal {
        std::string file, link, error;
    } refusals[] = {
        {"nope", "aaaa000000000001", "this file isn't on the server (it may have been removed)"},
        {"f1", "AAAA000000000001", "that file has no such link"},
        {"f1", "", "that file has no such link"},
    };
    for (const auto& r : refusals)
        EXPECT_EQ(s.store.revoke_link(r.file, r.link).error(), r.error) << r.link;

    // A failed write keeps the link where it was and changes nothing else.
    s.ops->fail = true;
    // The flaky rename sets EIO, whose system text ends the message. Position 1 still holds the
    // link afterwards and no code is retired, so a failed revoke can simply be tried again.
    auto failed = s.store.revoke_link("f1", "aaaa000000000002");
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error(), "couldn't revoke the link: Input/output error");
    s.ops->fail = false;
    EXPECT_EQ(StoreAccess::files(s.store)["f1"].links[1].id, "aaaa000000000002");
    EXPECT_TRUE(StoreAccess::retired_codes(s.store).empty());

    // Another link still carries the lookup id: the index keeps the file, the id is still dropped.
    ASSERT_TRUE(s.store.revoke_link("f1", "aaaa000000000002").ok());
    EXPECT_EQ(StoreAccess::code_index(s.store).at(lookup), std::set<std::string>{"f1"});
    // Retiring follows the revoked link and not the index: the id goes on the list although the
    // first link still carries it.
    EXPECT_EQ(StoreAccess::retired_codes(s.store), std::deque<std::string>{lookup});
    EXPECT_TRUE(links::shared_now(StoreAccess::files(s.store)["f1"].links));

    ASSERT_TRUE(s.store.revoke_link("f1", "aaaa000000000001").ok());
    // With the last carrier gone the index entry itself is removed, not left as an empty set.
    EXPECT_EQ(StoreAccess::code_index(s.store).count(lookup), 0u);
    // The same lookup id is now listed twice, since the list doesn't merge duplicates.
    EXPECT_EQ(StoreAccess::retired_codes(s.store).size(), 2u);
    // The view link remains, but it has no join code, so the file no longer counts as shared.
    EXPECT_FALSE(links::shared_now(StoreAccess::files(s.store)["f1"].links));
    // links.json holds the last link, without "code" or "team" keys.
    EXPECT_EQ(s.links_json("f1"),
              "[\n  {\n    \"id\": \"aaaa000000000003\",\n    \"access\": \"view\",\n"
              "    \"label\": \"label tok-c\",\n    \"created\": 1000,\n    \"hash\": \"" +
                  sharing_testing::hash_of("tok-c") + "\"\n  }\n]");
}

// A file is shared when at least one link has a join code and is not a team link. A link without a
// code doesn't count, and neither does a team link that carries one, so team links can't keep a
// file shared by themselves.
TEST(Links, SharedNow) {
    Link plain = link_with("1", "t1");
    Link coded = link_with("2", "t2");
    coded.code = Sealed{"h", "t"};
    Link team = coded;
    team.team = "t2";
    EXPECT_FALSE(links::shared_now({}));
    EXPECT_FALSE(links::shared_now({plain}));
    EXPECT_FALSE(links::shared_now({plain, team}));
    EXPECT_TRUE(links::shared_now({plain, team, coded}));
}

TEST(Links, DroppedCodesKeepTheNewestTenThousand) {
    StoreOnDisk s;
    s.add_file("f", {});
    // Ids h0 to h10004 are 10005 entries against a cap of 10000, so the five oldest, h0 to h4,
    // fall off the front and h5 becomes the first. None of these ids is in the code index, which
    // forget_code has to accept.
    for (int i = 0; i < 10005; ++i)
        StoreAccess::forget_code(s.store, "f", Sealed{"h" + std::to_string(i), ""});
    EXPECT_EQ(StoreAccess::retired_codes(s.store).size(), 10000u);
    EXPECT_EQ(StoreAccess::retired_codes(s.store).front(), "h5");
    EXPECT_EQ(StoreAccess::retired_codes(s.store).back(), "h10004");
    // A link without a code has nothing to retire, so the list must stay as it was.
    StoreAccess::forget_code(s.store, "f", std::nullopt);
    EXPECT_EQ(StoreAccess::retired_codes(s.store).size(), 10000u);
}

// Removing a file takes its folder with everything nested in it, its entry in memory and its place
// in the code index, and retires its codes in link order. The first code is also carried by
// another file, whose index entry must survive.
TEST(Links, RemovingAFile) {
    StoreOnDisk s;
    Link a = link_with("1", "ta");
    a.code = sealed_for("BBBBBBBBB", "ta");
    Link b = link_with("2", "tb");
    b.code = sealed_for("CCCCCCCCC", "tb");
    s.add_file("gone", {a, b});
    s.add_file("kept", {a});
    std::filesystem::create_directories(s.folder("gone") / "deep" / "er");
    auto removed = s.store.remove_file("gone");
    ASSERT_TRUE(removed.ok()) << removed.error();
    EXPECT_FALSE(std::filesystem::exists(s.folder("gone")));
    EXPECT_EQ(StoreAccess::files(s.store).count("gone"), 0u);
    EXPECT_EQ(StoreAccess::code_index(s.store).at(a.code->hash), std::set<std::string>{"kept"});
    EXPECT_EQ(StoreAccess::code_index(s.store).count(b.code->hash), 0u);
    EXPECT_EQ(StoreAccess::retired_codes(s.store), (std::deque<std::string>{a.code->hash, b.code->hash}));
    EXPECT_EQ(s.store.remove_file("gone").error(),
              "this file isn't on the server (it may have been removed)");
    // The id is looked up among the known files before it is used as a folder name, so a path that
    // would lead to another file's folder is refused and that folder stays.
    EXPECT_EQ(s.store.remove_file("../kept").error(),
              "this file isn't on the server (it may have been removed)");
    EXPECT_TRUE(std::filesystem::exists(s.folder("kept")));
}

// Follows a code from making to joining, replacing and a failed replacement. The calls from this
// peer stay below the ten tries a minute allowed to one address, and the wrong codes at the end
// come from another address.
TEST(JoinCodes, MakingAndJoining) {
    StoreOnDisk s;
    s.add_file("f1", {link_with("l1", "token-one"), link_with("l2", "token-two", doc::Access::View)});
    const auto peer = IpAddr::v4(192, 0, 2, 7);

    // The link is named by its token, which the store matches against the stored hash.
    auto refused = s.store.make_join_code("f1", "not-a-token");
    EXPECT_EQ(refused.error(), "that token isn't one of this file's links (it may have been revoked)");
    EXPECT_EQ(s.store.make_join_code("nope", "token-one").error(),
              "this file isn't on the server (it may have been removed)");

    auto code = s.store.make_join_code("f1", "token-two");
    ASSERT_TRUE(code.ok()) << code.error();
    ASSERT_EQ(code->value.size(), 9u);
    EXPECT_TRUE(links::shared_now(StoreAccess::files(s.store)["f1"].links));
    EXPECT_TRUE(StoreAccess::files(s.store)["f1"].links[1].code);
    EXPECT_NE(s.links_json("f1").find("\"code\""), std::string::npos);
    // The quotes in the search matter: the label is "label token-two", so the bare token does
    // appear in the file. What must not appear is the token as a value of its own.
    EXPECT_EQ(s.links_json("f1").find("\"token-two\""), std::string::npos);

    // The same code typed the way people type it.
    std::string c = code->value;
    // 7K2M9Q4XR, for instance, would be typed as "7k2-m9q 4xr". Any 0 or 1 in the code is then
    // swapped for the letter o or l, which cleaning has to turn back.
    std::string typed = c.substr(0, 3) + "-" + c.substr(3, 3) + " " + c.substr(6);
    for (char& ch : typed)
        ch = static_cast<char>(std::tolower(ch));
    for (char& ch : typed) {
        if (ch == '0') ch = 'o';
        if (ch == '1') ch = 'l';
    }
    auto joined = s.store.join_by_code(peer, typed);
    ASSERT_TRUE(joined.ok()) << joined.error();
    // The link holds only a hash of its token, so the token returned here can come only from
    // unsealing the code's sealed copy.
    EXPECT_EQ(joined.value(), std::make_pair(std::string("f1"), std::string("token-two")));

    // A new code for the link: the old one stopped working, the new one joins.
    auto second = s.store.make_join_code("f1", "token-two");
    ASSERT_TRUE(second.ok());
    // The replaced code is on the retired list, which is why this answer differs from the one for
    // a code that never existed.
    EXPECT_EQ(s.store.join_by_code(peer, c).error(), "That code has expired or its sharing was stopped");
    EXPECT_TRUE(s.store.join_by_code(peer, second->value).ok());
    // The old lookup id must leave the index too, or it would still lead to this file.
    EXPECT_EQ(StoreAccess::code_index(s.store).count(links::derive_code_keys(c).lookup_id), 0u);

    // A failed write leaves the old code in place.
    s.ops->fail = true;
    auto failed = s.store.make_join_code("f1", "token-two");
    s.ops->fail = false;
    EXPECT_EQ(failed.error(), "couldn't keep the join code: Input/output error");
    EXPECT_TRUE(s.store.join_by_code(peer, second->value).ok());

    // Wrong codes of every kind: no lookup for a wrong length or a U.
    for (std::string wrong : {std::string("12345678"), std::string("1234567890"), std::string("UUUUUUUUU"),
                              std::string(129, '1')})
        EXPECT_EQ(s.store.join_by_code(IpAddr::v4(198, 51, 100, 1), wrong).error(),
                  "No session with that code")
            << wrong;
}

// When several links carry the same lookup id the last one wins: the last file in name order, then
// the last link in that file. This keeps the answer the same from one call to the next.
TEST(JoinCodes, TwoFilesWithTheSameLookupId) {
    StoreOnDisk s;
    Link a = link_with("1", "first");
    a.code = sealed_for("DDDDDDDDD", "first");
    Link b = link_with("2", "second");
    b.code = sealed_for("DDDDDDDDD", "second");
    Link c = link_with("3", "third");
    c.code = sealed_for("DDDDDDDDD", "third");
    s.add_file("b-file", {a});
    s.add_file("a-file", {b, c});
    auto target = s.store.code_target(links::derive_code_keys("DDDDDDDDD"));
    ASSERT_TRUE(target);
    EXPECT_EQ(target->file, "b-file");
    EXPECT_EQ(target->token, "first");
    // Only the file entry is erased, so the index still names b-file. code_target must pass over a
    // file that is gone and go on to a-file, where "third" at position 1 is chosen over "second"
    // at position 0.
    StoreAccess::files(s.store).erase("b-file");
    target = s.store.code_target(links::derive_code_keys("DDDDDDDDD"));
    ASSERT_TRUE(target);
    EXPECT_EQ(target->file, "a-file");
    EXPECT_EQ(target->position, 1u);
    EXPECT_EQ(target->token, "third");
}

TEST(JoinCodes, GuessingLimits) {
    StoreOnDisk s;
    Link a = link_with("1", "tok");
    a.code = sealed_for("EEEEEEEEE", "tok");
    s.add_file("f", {a});
    const auto peer = IpAddr::v4(203, 0, 113, 9);

    // Ten wrong codes lock the address out for 900 seconds; the minutes shown round up.
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(s.store.join_by_code(peer, "EEEEEEEEF").error(), "No session with that code");
    EXPECT_EQ(
        s.store.join_by_code(peer, "EEEEEEEEE").error(),
        "Too many wrong codes from your address: try again in 16 minutes, or join with the invite link");
    // The figures shown fit whole minutes left plus one: 900 seconds give 16, 60 give 2 and 59
    // give 1. Tries made during the lockout don't extend it, as the right code works once the 900
    // seconds are over.
    s.t += std::chrono::seconds(900 - 60);
    EXPECT_EQ(s.store.join_by_code(peer, "EEEEEEEEE").error(),
              "Too many wrong codes from your address: try again in 2 minutes, or join with the invite link");
    s.t += std::chrono::seconds(1);
    EXPECT_EQ(s.store.join_by_code(peer, "EEEEEEEEE").error(),
              "Too many wrong codes from your address: try again in 1 minutes, or join with the invite link");
    s.t += std::chrono::seconds(59);
    EXPECT_TRUE(s.store.join_by_code(peer, "EEEEEEEEE").ok());

    // An IPv6 /64 is one address; its /48 allows four times as many wrong codes before it locks.
    auto v6 = [](std::uint8_t net, std::uint8_t host) {
        // Byte 7 is the last of the /64 prefix and byte 15 the last of the host part. The first
        // six bytes are fixed, so all these addresses share one /48.
        std::array<std::uint8_t, 16> b{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, net};
        b[15] = host;
        return IpAddr::v6_bytes(b);
    };
    for (int i = 0; i < 10; ++i)
        (void)s.store.join_by_code(v6(1, static_cast<std::uint8_t>(i)), "EEEEEEEEF");
    // Host 200 has tried nothing itself but shares the /64 that the ten wrong codes locked.
    EXPECT_NE(s.store.join_by_code(v6(1, 200), "EEEEEEEEE").error().find("Too many wrong codes"),
              std::string::npos);
    // This /64 is new, and its /48 has counted 10 wrong codes out of the 40 it allows.
    EXPECT_TRUE(s.store.join_by_code(v6(2, 1), "EEEEEEEEE").ok());

    // Ten tries a minute per address, right or wrong.
    const auto busy = IpAddr::v4(198, 51, 100, 20);
    for (int i = 0; i < 10; ++i)
        EXPECT_TRUE(s.store.join_by_code(busy, "EEEEEEEEE").ok());
    // These were right codes, so no lockout is running and the per-minute limit answers. After ten
    // wrong codes within a minute both limits apply, and the lockout message above shows that it
    // is checked first.
    EXPECT_EQ(s.store.join_by_code(busy, "EEEEEEEEE").error(),
              "Too many codes tried from your address: wait a minute and try again");

    // With the server-wide bucket empty even a right code is refused, and the attempt is not counted.
    const double before = StoreAccess::limits(s.store).code_bucket.tokens();
    ASSERT_GE(before, 1.0);
    // A fresh bucket of 1000 tokens, refilled at 1000 an hour, makes the state known whatever the
    // earlier tries used. The loop then drains it until less than one token is left.
    StoreAccess::limits(s.store).code_bucket = net::TokenBucket(1000.0 / 3600.0, 1000.0, s.t);
    while (StoreAccess::limits(s.store).code_bucket.take(s.t, 1.0)) {
    }
    const auto fresh = IpAddr::v4(198, 51, 100, 30);
    EXPECT_EQ(
        s.store.join_by_code(fresh, "EEEEEEEEE").error(),
        "Join codes are paused on this server for a while (too many wrong ones were tried): join with the "
        "invite link");
    EXPECT_LT(StoreAccess::limits(s.store).code_bucket.tokens(), 1.0);
    // One token takes 3.6 seconds to come back, so four seconds give about 1.1, enough for one
    // try. That the same address gets in also shows its refused attempt did no lasting harm.
    s.t += std::chrono::seconds(4);
    EXPECT_TRUE(s.store.join_by_code(fresh, "EEEEEEEEE").ok());
}

TEST(TeamLinks, MadeOnceAndReplacedByAccess) {
    StoreOnDisk s;
    Link coded = link_with("1", "t");
    coded.code = sealed_for("FFFFFFFFF", "t");
    s.add_file("shared", {coded});
    s.add_file("plain", {link_with("2", "u")});

    // Without a configured team access the request is refused before the file matters, even though
    // this file is shared.
    EXPECT_EQ(s.store.team_request("shared").error(),
              "this server keeps no team list (its operator can turn one on with team_files)");
    store::StoreAccess::settings(s.store).team_access = doc::Access::Comment;
    // A file with no join code and a file that doesn't exist get the same words, so the answer
    // doesn't tell which of the two it was.
    EXPECT_EQ(s.store.team_request("plain").error(),
              "this file isn't shared now (its owner stopped sharing it, or removed it)");
    EXPECT_EQ(s.store.team_request("nope").error(),
              "this file isn't shared now (its owner stopped sharing it, or removed it)");

    auto first = s.store.team_request("shared");
    ASSERT_TRUE(first.ok()) << first.error();
    EXPECT_EQ(first->value.size(), 22u);
    // The link keeps its token in the team field, and that is how the same token can be given
    // again. An ordinary link has only a hash and couldn't do this.
    auto again = s.store.team_request("shared");
    EXPECT_EQ(again->value, first->value);
    // A reference to the store's own list, so the checks further down see each later change
    // without fetching it again.
    auto& list = StoreAccess::files(s.store)["shared"].links;
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[1].label, "Team (comment)");
    EXPECT_EQ(list[1].team, first->value);
    EXPECT_EQ(list[1].hash, sharing_testing::hash_of(first->value));
    EXPECT_EQ(list[1].created, 1700000000u);

    // Another access replaces the old team link.
    store::StoreAccess::settings(s.store).team_access = doc::Access::Edit;
    // The access is read from the settings at each request. The old team link no longer fits, so
    // one with a new token takes its place and the list stays at two.
    auto edit = s.store.team_request("shared");
    ASSERT_TRUE(edit.ok());
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[1].label, "Team (edit)");
    EXPECT_NE(edit->value, first->value);

    // At the link limit nothing changes, old team links included.
    store::StoreAccess::settings(s.store).team_access = doc::Access::View;
    // Even without the old team link the coded link already fills a limit of one, so no new link
    // fits. The refusal comes before the old one is dropped.
    store::StoreAccess::settings(s.store).max_links = 1;
    EXPECT_EQ(s.store.team_request("shared").error(), "a file has at most 1 links: revoke one first");
    EXPECT_EQ(list.size(), 2u);
    store::StoreAccess::settings(s.store).max_links = 100;
    s.ops->fail = true;
    EXPECT_EQ(s.store.team_request("shared").error(), "couldn't keep the team link: Input/output error");
    EXPECT_EQ(list[1].label, "Team (edit)");
    s.ops->fail = false;

    // Where the store writes elsewhere, a new team link is the request's pending write: the links change
    // once it has landed written, and a write that failed is the answer's refusal, the links as they were.
    s.store.set_writes_elsewhere(true);
    store::StoreAccess::settings(s.store).team_access = doc::Access::Comment;
    // The failing round must come first: it leaves "Team (edit)" in place, so the second round
    // again needs a new link. In the other order the second request would be answered with the
    // kept link and have no pending write.
    for (const bool fails : {true, false}) {
        SCOPED_TRACE(fails ? "failed" : "written");
        auto token = s.store.team_request("shared");
        ASSERT_TRUE(token.ok()) << token.error();
        auto pending = token->pending;
        ASSERT_NE(pending, nullptr);
        EXPECT_EQ(list[1].label, "Team (edit)");
        // The caller puts its answer into the pending write, and land_write hands it back, adding
        // a refusal if the write failed. The token stays in the answer either way, so refused has
        // to be looked at first.
        pending->answer = store::TeamAnswer{"shared", token->value};
        if (fails) {
            // Setting the result by hand stands for a write that ran and failed; run() is not
            // called, so nothing reaches the disk.
            pending->written = Err{std::string("No space left on device")};
        } else {
            pending->run();
        }
        auto answer = std::get<store::TeamAnswer>(s.store.land_write(*pending));
        EXPECT_EQ(answer.token, token->value);
        if (fails) {
            EXPECT_EQ(answer.refused, std::make_optional<std::string>(
                                          "couldn't keep the team link: No space left on device"));
            EXPECT_EQ(list[1].label, "Team (edit)");
        } else {
            EXPECT_FALSE(answer.refused);
            ASSERT_EQ(list.size(), 2u);
            EXPECT_EQ(list[1].label, "Team (comment)");
            // The link kept is given at once, with nothing to write.
            auto kept = s.store.team_request("shared");
            ASSERT_TRUE(kept.ok());
            EXPECT_EQ(kept->value, token->value);
            EXPECT_EQ(kept->pending, nullptr);
            // Read straight from the disk, to show that run() wrote the new list and that the
            // replaced team link is gone from the file as well as from memory.
            std::ifstream in(s.dir.path() / "files/shared/links.json");
            const std::string on_disk((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            EXPECT_NE(on_disk.find("Team (comment)"), std::string::npos);
            EXPECT_EQ(on_disk.find("Team (edit)"), std::string::npos);
        }
    }
}

}  // namespace
}  // namespace corvanta::store
