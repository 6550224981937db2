// A comment thread list under a batch as large as a batch may be: a list scanned once per change would
// hold the room for minutes at this size.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "session_test_util.hpp"

namespace corvanta::doc {
namespace {

using namespace corvanta::doc::testing;

// What a list should hold, kept the plain way: an id puts in place when present and at the end when not,
// and a removal takes it out.
struct Reference {
    std::map<uint64_t, std::pair<uint64_t, std::string>> by_id;  // id -> (place, text)
    uint64_t next = 0;

    void put(uint64_t id, const std::string& text) {
        auto [it, added] = by_id.try_emplace(id, next, text);
        if (added) {
            ++next;
        } else {
            it->second.second = text;
        }
    }
    void remove(uint64_t id) { by_id.erase(id); }
    std::vector<Comment> list() const {
        std::vector<std::pair<uint64_t, uint64_t>> order;  // (place, id)
        order.reserve(by_id.size());
        for (const auto& [id, v] : by_id)
            order.emplace_back(v.first, id);
        std::sort(order.begin(), order.end());
        std::vector<Comment> out;
        out.reserve(order.size());
        for (const auto& [place, id] : order)
            out.push_back(comment_thread(id, 1, by_id.at(id).second));
        return out;
    }
};

void expect_threads(const Document& doc, const Reference& ref) {
    const std::vector<Comment> want = ref.list();
    const std::vector<Comment>& got = doc.comments();
    ASSERT_EQ(got.size(), want.size());
    const auto [g, w] = std::mismatch(got.begin(), got.end(), want.begin());
    if (g != got.end()) {
        ADD_FAILURE() << "first difference at place " << (g - got.begin()) << ": thread " << g->id << " \""
                      << g->opening.text << "\", expected thread " << w->id << " \"" << w->opening.text
                      << "\"";
    }
}

// A batch as large as a batch may be of new comment threads, then one as large of removals, puts in
// place, puts of removed threads again and new threads, mixed at random; the list after each is checked
// whole against the plain reference, with lookups of present and absent threads.
TEST(EntryLists, HalfAMillionChangesInOneBatch) {
    Room room;
    const ClientId a = room.join("Ann");
    const uint32_t n = static_cast<uint32_t>(room.s.limits().max_batch_changes);
    ASSERT_EQ(n, 500000u);
    auto put = [](uint64_t id, const std::string& text) {
        return Change(Change::PutEntry{EntryRef::comment_thread(id), comment_json(id, 1, text)});
    };
    Reference ref;
    std::vector<Change> batch;
    batch.reserve(n);
    for (uint32_t i = 1; i <= n; ++i) {
        batch.push_back(put(id_of(a, i), "t"));
        ref.put(id_of(a, i), "t");
    }
    ASSERT_EQ(room.outcome(a, 1, std::move(batch)), "");
    expect_threads(room.s.document(), ref);

    const Reference before = ref;
    batch = {};
    batch.reserve(n);
    uint64_t seed = 88172645463325252u;
    auto random = [&seed] {
        seed ^= seed << 13;
        seed ^= seed >> 7;
        seed ^= seed << 17;
        return seed;
    };
    uint32_t fresh = n;
    for (uint32_t i = 0; i < n; ++i) {
        const uint64_t r = random();
        const uint64_t id = id_of(a, static_cast<uint32_t>(1 + (r >> 8) % (fresh + 1000)));
        switch (r % 10) {
            case 0:
            case 1:
            case 2:
            case 3:  // removed, present or not (a few ids past the last were never put)
                batch.push_back(Change::RemoveEntry{EntryRef::comment_thread(id)});
                ref.remove(id);
                break;
            case 4:
            case 5:  // put in place, or at the end when removed before
                batch.push_back(put(id, "p" + std::to_string(i)));
                ref.put(id, "p" + std::to_string(i));
                break;
            default: {  // new
                const uint64_t added = id_of(a, ++fresh + 1000);
                batch.push_back(put(added, "n"));
                ref.put(added, "n");
            }
        }
    }
    ASSERT_EQ(room.outcome(a, 2, std::move(batch)), "");
    const Document& doc = room.s.document();
    expect_threads(doc, ref);
    EXPECT_GT(before.by_id.size() - doc.comments().size(), 100000u);  // a good share went

    // Threads there before the batch and gone after it are noted as removed.
    std::set<EntryRef> gone;
    for (const auto& [id, v] : before.by_id) {
        if (!ref.by_id.contains(id)) gone.insert(EntryRef::comment_thread(id));
    }
    EXPECT_EQ(room.s.deleted_entries(), gone);

    for (uint32_t k = 1; k <= fresh + 1000; k += 9973) {  // one at a time: a scan each
        const EntryRef e = EntryRef::comment_thread(id_of(a, k));
        auto it = ref.by_id.find(id_of(a, k));
        EXPECT_EQ(doc.has_entry(e), it != ref.by_id.end()) << k;
        auto value = doc.entry_value(e);
        ASSERT_TRUE(value.ok());
        if (it != ref.by_id.end()) {
            EXPECT_EQ(*value, comment_json(it->first, 1, it->second.second)) << k;
        } else {
            EXPECT_FALSE(value->has_value()) << k;
        }
    }
}

}  // namespace
}  // namespace corvanta::doc
