// The document's listed entries (styles, comment threads, variable collections, variables) under puts,
// removals, reorders and whole-list replacements: the order they keep and repeated ids (a batch as large
// as a batch may be is tests/scale/entry_list_scale_test.cpp).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "corvanta/base/encoding.hpp"
#include "corvanta/document/records/board/json/comment.hpp"
#include "corvanta/document/records/json/image.hpp"
#include "corvanta/document/records/json/node_kind_codec.hpp"
#include "corvanta/document/records/json/style.hpp"
#include "corvanta/document/records/json/variable.hpp"
#include "session_test_util.hpp"

namespace corvanta::doc {
namespace {

using namespace corvanta::doc::testing;

// ---------------------------------------------------------------------- order and repeats

// One of the four lists, with ids made from small numbers and a text ("tag") in each entry to tell
// versions apart.
struct ListKind {
    // Shown only in the failure messages, to tell which of the lists a failed case ran on.
    const char* name;
    // Setting this key replaces the entire list in one change; reading it with doc_value gives the
    // entire list back as JSON.
    DocKey whole;
    // Setting this key takes an array of ids, not entries. The named ids come first in the given
    // order and the rest follow as they stood: "order 3 1" on 1 2 3 gives 3 1 2. An id the list
    // lacks is passed over, and an id held twice may be named twice, as "order 1 2 1" does.
    DocKey order;
    // Plain function pointers, so the lambdas filling the table below can't capture anything.
    EntryRef (*ref)(int k);
    // The id as JSON, a string or a number depending on the list. Reorders send it, and the
    // expected lists are compared by its text.
    json::Value (*id)(int k);
    json::Value (*entry)(int k, const std::string& tag);
    std::vector<std::pair<std::string, std::string>> (*read)(const Document& d);  // (id, tag) in order
};

// Reduces a list to what the tests compare. Each id goes through its JSON text, so numeric and
// string ids both become strings and match the expected pairs, which are built from the id
// function in the same way.
template <class T>
std::vector<std::pair<std::string, std::string>> tagged(const std::vector<T>& list, auto tag) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const T& e : list)
        out.emplace_back(json::to_text(json::Value(e.id)), tag(e));
    return out;
}

// The order matters in one place: the image test at the end takes the first row to make its filler
// styles.
const ListKind kKinds[] = {
    {"styles", DocKey::Styles, DocKey::StyleOrder,
     [](int k) { return EntryRef::style("S:" + std::to_string(k)); },
     [](int k) { return json::Value("S:" + std::to_string(k)); },
     [](int k, const std::string& tag) {
         Style s;
         s.id = "S:" + std::to_string(k);
         s.name = tag;
         return json::to_value(s);
     },
     [](const Document& d) { return tagged(d.styles(), [](const Style& s) { return s.name; }); }},
    {"comment threads", DocKey::Comments, DocKey::CommentOrder,
     [](int k) { return EntryRef::comment_thread(static_cast<uint64_t>(k)); },
     [](int k) { return json::Value(static_cast<uint64_t>(k)); },
     [](int k, const std::string& tag) { return comment_json(static_cast<uint64_t>(k), 1, tag); },
     [](const Document& d) { return tagged(d.comments(), [](const Comment& c) { return c.opening.text; }); }},
    {"variable collections", DocKey::Collections, DocKey::CollectionOrder,
     [](int k) { return EntryRef::variable_collection("VariableCollectionId:" + std::to_string(k)); },
     [](int k) { return json::Value("VariableCollectionId:" + std::to_string(k)); },
     [](int k, const std::string& tag) {
         Collection c;
         c.id = "VariableCollectionId:" + std::to_string(k);
         c.name = tag;
         return json::to_value(c);
     },
     [](const Document& d) {
         return tagged(d.variables().collections, [](const Collection& c) { return c.name; });
     }},
    {"variables", DocKey::Variables, DocKey::VariableOrder,
     [](int k) { return EntryRef::variable("VariableID:" + std::to_string(k)); },
     [](int k) { return json::Value("VariableID:" + std::to_string(k)); },
     [](int k, const std::string& tag) {
         Variable v;
         v.id = "VariableID:" + std::to_string(k);
         v.name = tag;
         return json::to_value(v);
     },
     [](const Document& d) {
         return tagged(d.variables().variables, [](const Variable& v) { return v.name; });
     }},
};

// Splits at spaces. A run of spaces or one at either end gives no empty word, so " 3:c 1:d" gives
// "3:c" and "1:d"; change_of relies on this for the text after "whole".
std::vector<std::string> words(const std::string& text) {
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at < text.size()) {
        // After the last word find returns npos; the min turns that into the text's length, so the
        // final word is cut correctly and the loop ends.
        const std::size_t end = std::min(text.find(' ', at), text.size());
        if (end > at) out.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return out;
}

// "1:a 2:b" as (id, tag) pairs.
std::vector<std::pair<int, std::string>> entries_of(const std::string& text) {
    std::vector<std::pair<int, std::string>> out;
    for (const std::string& w : words(text)) {
        // Each word needs a number before its colon, since stoi throws on anything else. Empty
        // text has no words and so gives an empty list.
        const std::size_t colon = w.find(':');
        out.emplace_back(std::stoi(w.substr(0, colon)), w.substr(colon + 1));
    }
    return out;
}

// Repeated ids are kept as written. This is how a case gets a list with repeats, because putting
// an id that is already present replaces its first entry instead of adding another.
json::Value whole_list(const ListKind& kind, const std::vector<std::pair<int, std::string>>& entries) {
    json::Array a;
    for (const auto& [k, tag] : entries)
        a.push_back(kind.entry(k, tag));
    return json::Value(std::move(a));
}

// One change written as "put 1 x" (entry 1 with tag x), "remove 1", "order 3 1", "whole 1:a 2:b" or
// "misput 1 2" (entry 2 put at id 1).
Change change_of(const ListKind& kind, const std::string& text) {
    // The text must hold at least one word, as the first one picks the change.
    const std::vector<std::string> w = words(text);
    if (w[0] == "put") return Change::PutEntry{kind.ref(std::stoi(w[1])), kind.entry(std::stoi(w[1]), w[2])};
    // The reference comes from the first number and the entry from the second, so "misput 1 2"
    // offers entry 2 at the place of id 1, which must be refused.
    if (w[0] == "misput")
        return Change::PutEntry{kind.ref(std::stoi(w[1])), kind.entry(std::stoi(w[2]), "m")};
    if (w[0] == "remove") return Change::RemoveEntry{kind.ref(std::stoi(w[1]))};
    if (w[0] == "order") {
        json::Array ids;
        for (std::size_t i = 1; i < w.size(); ++i)
            ids.push_back(kind.id(std::stoi(w[i])));
        return Change::SetDoc{kind.order, json::Value(std::move(ids))};
    }
    // All other text is taken as "whole". What follows that word is the new list; the bare word
    // leaves nothing to parse, so the list is set to an empty array.
    return Change::SetDoc{kind.whole, whole_list(kind, entries_of(text.substr(w[0].size())))};
}

// Filler entries of ids 1000 and up: a run that puts them all first is past the scans and goes through
// the index for every change after.
constexpr int kFillers = 100;
// Far above the single-digit ids of the cases, so no change in a case can hit a filler by
// accident.
constexpr int kFillerIds = 1000;

// Applies the changes to a document as one run; the error text or "".
std::string run(Document& d, const std::vector<Change>& changes) {
    // Starts empty for each run and is dropped after it, so no position keys carry over from one
    // run to the next.
    PositionKeys keys;
    auto r = d.apply_changes(keys, changes);
    return r.ok() ? "" : r.error().fmt();
}

// Each case is applied to each kind of list in three ways: as a short run, as a run made long by
// fillers, and as the long run's changes one at a time. All must agree, so the indexed path can't
// drift from the scanning one.
TEST(EntryLists, OrderAndRepeatsInSmallAndLargeRuns) {
    struct Case {
        const char* what;
        const char* list;  // the list at the start, repeats allowed
        // Each change works on the result of the one before. For "remove 2", "order 2 3", "put 2
        // y" on 1:a 2:b 3:c, the removal leaves 1:a 3:c, the reorder skips the absent 2 and gives
        // 3:c 1:a, and the put adds 2:y at the end.
        std::vector<const char*> changes;
        const char* want;  // the list after, or the error
    } cases[] = {
        {"a new id goes at the end", "1:a 2:b", {"put 3 c"}, "1:a 2:b 3:c"},
        {"a present id is put in place", "1:a 2:b 3:c", {"put 2 x"}, "1:a 2:x 3:c"},
        {"a repeated id: its first entry is put", "1:a 2:b 1:c", {"put 1 x"}, "1:x 2:b 1:c"},
        {"a removal takes every entry of the id", "1:a 2:b 1:c 3:d 1:e", {"remove 1"}, "2:b 3:d"},
        {"an absent id removed", "1:a", {"remove 9", "remove 9"}, "1:a"},
        {"removed, then put again at the end", "1:a 2:b 3:c", {"remove 1", "put 1 x"}, "2:b 3:c 1:x"},
        {"a repeated id removed and put again", "1:a 2:b 1:c", {"remove 1", "put 1 x", "put 1 y"}, "2:b 1:y"},
        {"new ids put twice and removed",
         "",
         {"put 1 a", "put 2 b", "put 1 c", "remove 2", "put 2 d"},
         "1:c 2:d"},
        {"a reorder, then puts in place and at the end",
         "1:a 2:b 3:c",
         {"order 3 1", "put 1 x", "put 4 d"},
         "3:c 1:x 2:b 4:d"},
        {"removed before a reorder that names it",
         "1:a 2:b 3:c",
         {"remove 2", "order 2 3", "put 2 y"},
         "3:c 1:a 2:y"},
        {"a reorder of repeats, then the first put",
         "1:a 2:b 1:c",
         {"order 1 2 1", "remove 9", "put 1 x"},
         "1:x 2:b 1:c"},
        {"a reorder moving a repeat ahead", "2:a 1:b 1:c", {"order 1", "put 1 x", "remove 2"}, "1:x 1:c"},
        {"a whole list after a removal",
         "1:a 2:b",
         {"remove 1", "whole 3:c 1:d 3:e", "put 3 x", "put 2 y"},
         "3:x 1:d 3:e 2:y"},
        {"a whole list, then a removal of its repeat",
         "1:a",
         {"put 2 b", "whole 3:c 2:d 3:e", "remove 3"},
         "2:d"},
        {"emptied, then filled again", "1:a 2:b", {"remove 2", "whole", "put 2 c", "put 1 d"}, "2:c 1:d"},
        {"a put at another entry's id",
         "1:a",
         {"put 2 b", "misput 1 2"},
         "an entry's id must match the entry it is put at"},
    };
    for (const ListKind& kind : kKinds) {
        for (const Case& c : cases) {
            std::vector<Change> changes;
            for (const char* text : c.changes)
                changes.push_back(change_of(kind, text));
            // A colon marks a list and its absence an error text. A new case must therefore not
            // expect an empty list, nor an error with a colon in it.
            const bool fails = std::string(c.want).find(':') == std::string::npos;
            std::vector<std::pair<std::string, std::string>> want;
            for (const auto& [k, tag] : entries_of(fails ? "" : c.want))
                want.emplace_back(json::to_text(kind.id(k)), tag);

            // Small: the list set whole, then the changes, each scanning the list.
            Document small = new_file();
            // The starting list is set inside the same run as the changes, so the run itself has
            // to cope with a list replaced beneath it.
            std::vector<Change> run_small{Change::SetDoc{kind.whole, whole_list(kind, entries_of(c.list))}};
            run_small.insert(run_small.end(), changes.begin(), changes.end());
            const std::string small_error = run(small, run_small);
            EXPECT_EQ(small_error, fails ? c.want : "") << kind.name << ": " << c.what;
            if (!fails) {
                EXPECT_EQ(kind.read(small), want) << kind.name << ": " << c.what;
            }

            // Large: fillers after the list, each put again (past the scans) before the same changes.
            auto list = entries_of(c.list);
            // Built in three steps that must stay in this order: the list with its fillers, the
            // puts that use up the scans, then the case's own changes.
            std::vector<Change> run_large;
            for (int i = 0; i < kFillers; ++i)
                list.emplace_back(kFillerIds + i, "f");
            run_large.push_back(Change::SetDoc{kind.whole, whole_list(kind, list)});
            // These puts replace the fillers in place and turn their tag from "f" to "g". No case
            // uses "g", so the tag alone identifies a filler below, and one that missed its put
            // would stay in the compared list and fail it.
            for (int i = 0; i < kFillers; ++i)
                run_large.push_back(change_of(kind, "put " + std::to_string(kFillerIds + i) + " g"));
            run_large.insert(run_large.end(), changes.begin(), changes.end());
            Document large = new_file();
            EXPECT_EQ(run(large, run_large), small_error) << kind.name << ": " << c.what;
            // A refused run has no list to compare, and the one-at-a-time pass below would stop
            // the test at the refused change.
            if (fails) continue;
            auto got = kind.read(large);
            std::vector<std::pair<std::string, std::string>> fillers;
            // Takes the fillers out while counting them. The other entries keep their relative
            // order, so an entry put after the fillers still compares equal to the same one in the
            // short list.
            std::erase_if(got, [&](const auto& e) {
                const bool filler = e.second == "g";
                if (filler) fillers.push_back(e);
                return filler;
            });
            EXPECT_EQ(got, want) << kind.name << ": " << c.what;
            // Looks only at the case's own changes, because the long run always begins by setting
            // the whole list. If the case does so too, the fillers go with the old list and none
            // may be left; otherwise all of them must be.
            const bool replaced = std::any_of(changes.begin(), changes.end(), [&](const Change& ch) {
                const auto* d = std::get_if<Change::SetDoc>(&ch.v);
                return d != nullptr && d->key == kind.whole;
            });
            EXPECT_EQ(fillers.size(), replaced ? 0u : std::size_t{kFillers}) << kind.name << ": " << c.what;

            // The same changes one at a time (every one a scan) leave the same list, fillers and all.
            Document one_by_one = new_file();
            // An assertion here ends the whole test, not just this case.
            for (const Change& ch : run_large)
                ASSERT_TRUE(one_by_one.apply_doc_change(ch).ok()) << kind.name << ": " << c.what;
            // Compares the full JSON of both lists, which also covers the fillers' positions and
            // the fields that the id and tag pairs leave out.
            EXPECT_EQ(large.doc_value(kind.whole).value(), one_by_one.doc_value(kind.whole).value())
                << kind.name << ": " << c.what;
        }
    }
}

// A style removed earlier in a run no longer holds its image, however the run went through the list; one
// still there does.
TEST(EntryLists, ImagesOfStylesRemovedInTheSameRun) {
    const std::string bytes = "\x89PNG....";
    ImageValue iv;
    iv.width = 1;
    iv.height = 1;
    iv.bytes = base64::encode(bytes);
    ImagePaint image;
    // The same key the image is put at below; this fill is what makes the style hold the image.
    image.image = "img";
    Paint fill;
    fill.kind = image;
    Style painted;
    painted.id = "S:1";
    painted.kind = StylePaints{{fill}};
    const std::vector<Change> setup{Change::PutEntry{EntryRef::image("img"), json::to_value(iv)},
                                    Change::PutEntry{EntryRef::style("S:1"), json::to_value(painted)}};
    // Both removal orders are tried with no fillers and with 100, so the check for an image in use
    // is tested on a short run and on one past the scans.
    struct Case {
        int fillers;
        bool style_first;
        std::string want;
    } cases[] = {
        {0, true, ""},
        {0, false, "image: img is still in use"},
        {kFillers, true, ""},
        {kFillers, false, "image: img is still in use"},
    };
    for (const Case& c : cases) {
        std::vector<Change> changes = setup;
        // The fillers are styles without an image, put after the painted one, so only S:1 can keep
        // the image in use.
        for (int i = 0; i < c.fillers; ++i)
            changes.push_back(change_of(kKinds[0], "put " + std::to_string(kFillerIds + i) + " g"));
        const Change style_out = Change::RemoveEntry{EntryRef::style("S:1")};
        const Change image_out = Change::RemoveEntry{EntryRef::image("img")};
        // Whichever removal is picked here, the next line adds the other. With the image first,
        // the style still names it at that moment, so the run is refused even though the style's
        // removal would follow.
        changes.push_back(c.style_first ? style_out : image_out);
        changes.push_back(c.style_first ? image_out : style_out);
        Document d = new_file();
        EXPECT_EQ(run(d, changes), c.want) << c.fillers << " " << c.style_first;
        if (c.want.empty()) {
            EXPECT_TRUE(d.images().empty());
            // The painted style is gone and just the fillers are left: 0 or 100 styles.
            EXPECT_EQ(d.styles().size(), std::size_t(c.fillers));
        }
    }
}

}  // namespace
}  // namespace corvanta::doc
