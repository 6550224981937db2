// The state one run of changes keeps about the document's listed entries (styles, comment threads,
// variable collections, variables), so that a run of many puts and removals stays near linear.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "corvanta/document/tree/document.hpp"

namespace corvanta::doc {

// The id of an entry of each list.
inline const std::string& id_of(const Style& s) {
    return s.id;
}
inline std::uint64_t id_of(const Comment& c) {
    return c.id;
}
inline const std::string& id_of(const Collection& c) {
    return c.id;
}
inline const std::string& id_of(const Variable& v) {
    return v.id;
}
// Whether the list holds an entry of the id.
template <class T, class Id>
bool list_has(const std::vector<T>& list, const Id& id) {
    for (const T& e : list) {
        if (id_of(e) == id) return true;
    }
    return false;
}

// One list's state within a run of changes. The first few changes to a list scan it as any lookup does.
// After those the list is indexed by id once: a put finds its place through the index, and a removal only
// marks the places of its entries, which leave the list together when the run ends (or sooner, before the
// list is read in order). Until then the list itself still holds the marked entries, so whatever reads it
// whole within the run settles it first.
template <class Id>
struct ListIndex {
    static constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
    // Changes to the list scanned before it is indexed.
    static constexpr std::size_t kScanned = 32;

    // An id's first place in the list (the one a put replaces) and its last (repeats are chained).
    struct Places {
        std::size_t first = 0;
        std::size_t last = 0;
    };

    std::size_t changes = 0;  // puts and removals seen in this run
    bool indexed = false;
    std::map<Id, Places> by_id;          // ids of the entries not marked removed
    std::vector<std::size_t> next_same;  // per place: the next place with the same id, or kNone
    std::vector<bool> removed;           // per place: marked removed
    std::size_t removed_count = 0;

    // Drops the index and the marks (the places they name are no longer the list's).
    void forget() {
        indexed = false;
        by_id.clear();
        next_same.clear();
        removed.clear();
        removed_count = 0;
    }
};

struct Document::ListEdits {
    ListIndex<std::string> styles;
    ListIndex<std::uint64_t> comments;
    ListIndex<std::string> collections;
    ListIndex<std::string> variables;
};

}  // namespace corvanta::doc
