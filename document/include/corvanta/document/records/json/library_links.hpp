// How the records of records/library_links.hpp read and write JSON: their descriptions for the
// mapping and the codecs built from them. Only sources that read or write those records as JSON
// include it.
#pragma once

#include "corvanta/document/records/library_links.hpp"
#include "corvanta/json/mapping.hpp"

namespace corvanta::json {

// Ties a document's library records to JSON objects by listing, for each record, its keys and the
// members behind them. Four small records get a description only, and Libraries, which comes last,
// is the one also given a codec here. A field marked def() may be missing from the input and then
// takes its default, while skip_if() names the test under which the writer leaves the key out.
template <>
struct Describe<doc::LibraryLink> {
    static constexpr auto desc = record<doc::LibraryLink>(
        "LibraryLink", field("id", &doc::LibraryLink::id).def(), field("name", &doc::LibraryLink::name).def(),
        field("path", &doc::LibraryLink::path).def(), field("version", &doc::LibraryLink::version).def());
};

template <>
struct Describe<doc::ImportedComponent> {
    // library, key and root have no default to fall back on, while version and ids may be missing.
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
    // The first four keys are written even when false or empty; the last four are left out when
    // empty. Their def() must stay beside the skip_if(), since it lets an object written without
    // those keys be read back.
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
