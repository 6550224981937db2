// The document file: a whole design document as one JSON text, as library bundles carry it.
//
// Reading takes two passes over the text: a header pass that takes only the format version and the
// image index (skipping everything else without building it), then, when the version is one this
// server understands, the record pass that builds the document. A document whose tree is unsound is
// repaired, and the problems found are handed back beside it.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "corvanta/base/result.hpp"
#include "corvanta/document/tree/document.hpp"
#include "corvanta/json/mapping.hpp"

namespace corvanta::doc {

inline constexpr std::uint64_t kDocFileVersion = 1;

struct DocFileError {
    enum class Kind : std::uint8_t { Message, Invalid, Newer };
    Kind kind = Kind::Message;
    std::string text;           // Message: the text; Invalid: the reader's error with its position
    std::uint32_t version = 0;  // Newer

    // "{}", "not a valid Corvanta file: {}", "this file was saved by a newer Corvanta (format version {})".
    std::string fmt() const;
    bool operator==(const DocFileError&) const = default;
};

struct DocumentHeader {
    std::optional<std::uint64_t> version;
    std::optional<std::set<std::string>> image_index;
};

struct LoadedDocument {
    Document document;
    std::vector<std::string> problems;
    std::optional<std::set<std::string>> image_index;
};

// The header pass: the version (an unsigned integer, else absent) and the image index (when
// "imageIndex" is an array); the later of a repeated member counts.
json::Res<DocumentHeader> read_file_header(std::string_view text);
// The record pass: the whole text as the document record.
json::Res<Document> document_from_json_slice(std::string_view text);
// The "hash" strings of the elements that are objects holding one, sorted, each once.
std::set<std::string> image_hashes(const json::Array& elements);

Result<LoadedDocument, DocFileError> load_document_json(std::string_view text);
struct ReadDocument {
    Document document;
    std::vector<std::string> problems;
};
Result<ReadDocument, DocFileError> read_document_json(std::string_view text);

}  // namespace corvanta::doc
