// The document's libraries record: the team libraries it links to, what it imported from them, and
// per-library counts of detached and inserted components.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace corvanta::doc {

struct LibraryLink {
    std::string id;
    std::string name;
    std::string path;
    uint64_t version = 0;
    bool operator==(const LibraryLink&) const = default;
};

struct ImportedComponent {
    std::string library;
    uint64_t key = 0;
    uint64_t root = 0;
    uint64_t version = 0;
    std::map<uint64_t, uint64_t> ids;  // library node id -> local node id
    bool operator==(const ImportedComponent&) const = default;
};

// An imported style, variable collection or variable.
struct ImportedRecord {
    std::string library;
    std::string key;
    std::string local;
    uint64_t version = 0;
    bool operator==(const ImportedRecord&) const = default;
};

// A count for one library and key (detached instances, insertions).
struct DetachCount {
    std::string library;
    uint64_t key = 0;
    uint32_t count = 0;
    bool operator==(const DetachCount&) const = default;
};

struct Libraries {
    std::vector<LibraryLink> enabled;
    std::optional<uint64_t> store;
    std::vector<ImportedComponent> components;
    std::vector<ImportedRecord> styles;
    std::vector<ImportedRecord> collections;
    std::vector<ImportedRecord> variables;
    std::vector<DetachCount> detached;
    std::vector<DetachCount> inserted;
    bool operator==(const Libraries&) const = default;
};

}  // namespace corvanta::doc
