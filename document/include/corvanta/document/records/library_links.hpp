// The document's libraries record: the team libraries it links to, what it imported from them, and
// per-library counts of detached and inserted components.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "corvanta/json/mapping.hpp"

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

namespace corvanta::json {

template <>
struct Describe<doc::LibraryLink> {
    static constexpr auto desc = record<doc::LibraryLink>(
        "LibraryLink", field("id", &doc::LibraryLink::id).def(), field("name", &doc::LibraryLink::name).def(),
        field("path", &doc::LibraryLink::path).def(), field("version", &doc::LibraryLink::version).def());
};

template <>
struct Describe<doc::ImportedComponent> {
    static constexpr auto desc = record<doc::ImportedComponent>(
        "ImportedComponent", field("library", &doc::ImportedComponent::library),
        field("key", &doc::ImportedComponent::key), field("root", &doc::ImportedComponent::root),
        field("version", &doc::ImportedComponent::version).def(),
        field("ids", &doc::ImportedComponent::ids).def());
};

template <>
struct Describe<doc::ImportedRecord> {
    static constexpr auto desc = record<doc::ImportedRecord>(
        "ImportedRecord", field("library", &doc::ImportedRecord::library).def(),
        field("key", &doc::ImportedRecord::key).def(), field("local", &doc::ImportedRecord::local).def(),
        field("version", &doc::ImportedRecord::version).def());
};

template <>
struct Describe<doc::DetachCount> {
    static constexpr auto desc = record<doc::DetachCount>(
        "DetachCount", field("library", &doc::DetachCount::library), field("key", &doc::DetachCount::key),
        field("count", &doc::DetachCount::count));
};

template <>
struct Describe<doc::Libraries> {
    static constexpr auto desc = record<doc::Libraries>(
        "Libraries", field("enabled", &doc::Libraries::enabled).def(), field("store", &doc::Libraries::store),
        field("components", &doc::Libraries::components).def(),
        field("styles", &doc::Libraries::styles).def(),
        field("collections", &doc::Libraries::collections).def().skip_if(&is_empty),
        field("variables", &doc::Libraries::variables).def().skip_if(&is_empty),
        field("detached", &doc::Libraries::detached).def().skip_if(&is_empty),
        field("inserted", &doc::Libraries::inserted).def().skip_if(&is_empty));
};
CV_JSON_CODEC_ONCE(doc::Libraries);

}  // namespace corvanta::json
