// The plugin directory: every published plugin version as an entry of `plugins/index.json`, each
// bundle's bytes in `plugins/<sha256>.bin`, and the four requests that list, fetch, publish and
// unpublish plugins. The directory belongs to the file store and is used by one thread at a time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvanta/base/bytes.hpp"
#include "corvanta/base/clock.hpp"
#include "corvanta/base/log_targets.hpp"
#include "corvanta/base/result.hpp"
#include "corvanta/document/messages/library_messages.hpp"
#include "corvanta/store/disk.hpp"
#include "corvanta/store/plugins/module_check.hpp"

namespace corvanta::store {

using PluginEntry = doc::PluginEntry;

namespace plugins {

// The three directory settings, sizes already in bytes.
struct DirectoryLimits {
    std::uint64_t max_plugins = 500;                 // most entries kept; 0 turns the directory off
    std::uint64_t max_plugin_bytes = 16 * 1048576;   // the largest bundle
    std::uint64_t max_total_bytes = 1024 * 1048576;  // the most bytes of all bundle files together
};

// The largest index.json that is read.
inline constexpr std::uint64_t kIndexCap = 67108864;
// The size budget of one listing reply.
inline constexpr std::uint64_t kListBudget = 33554432;

class Directory {
  public:
    struct Loaded;

    // Loads the directory of a data directory. Never fails: an index that can't be used gives an empty
    // directory that refuses every save, with a notice; entries whose bundle is missing or damaged are
    // skipped, each with a notice.
    static Loaded load(const std::filesystem::path& data_dir, const DirectoryLimits& limits,
                       clock::Instant now = clock::monotonic_now());

    // A publish's or an unpublish's files, decided but not written: `write` writes them on any thread (it
    // reads the request's bundle where it is, so the request must outlive it; it holds the rest), then
    // `commit`, back on the directory's thread, takes the entry in once they are (an error: the refusal).
    // Until then the directory knows nothing of the new entry, and its caller lets no other request of the
    // directory be handled.
    struct Deferred {
        std::function<Result<void, std::string>()> write;
        std::function<Result<void, std::string>(Result<void, std::string>)> commit;
        // A fetch's answer, built on any thread from the bundle's file opened for it.
        std::function<doc::DirectoryReply()> answer;
    };

    // The one entry for requests. `has_key`: the request came with the server's key. Given `deferred`, a
    // publish or an unpublish leaves its files to write there and its reply is the one it gives once they
    // are; a fetch that finds its bundle leaves the reading there, its reply then not the answer. `ahead`:
    // the check made ahead of the request when it is a publish (check_bundle_ahead), taken as it is.
    doc::DirectoryReply handle(bool has_key, const doc::DirectoryRequest& request,
                               clock::Instant now = clock::monotonic_now(), Deferred* deferred = nullptr,
                               const BundleCheck* ahead = nullptr);

    std::vector<PluginEntry> list(std::string_view query) const;
    // A fetch in two halves: the entry chosen, the send budget charged and its bundle's file opened; then
    // the bundle read and checked against its digest, on any thread.
    struct Opened {
        PluginEntry entry;
        disk::OpenedFile file;
    };
    Result<Opened, std::string> open_fetch(std::string_view id, const std::optional<std::string>& version,
                                           clock::Instant now);
    static Result<Bytes, std::string> read_fetched(Opened& opened);
    Result<PluginEntry, std::string> publish(ByteSpan bundle, Deferred* deferred = nullptr,
                                             const BundleCheck* ahead = nullptr);
    // Given `deferred`, the index and the bundles no entry holds any more are left to write there, as a
    // publish's files are.
    Result<std::vector<std::string>, std::string> unpublish(std::string_view id,
                                                            const std::optional<std::string>& version,
                                                            Deferred* deferred = nullptr);

    // The size of the bundle a fetch with the same arguments would send, or nothing when it would find
    // no such plugin or version. Changes nothing; ignores the turned-off state and the send budget.
    std::optional<std::uint64_t> lookup(std::string_view id, const std::optional<std::string>& version) const;
    std::optional<std::uint64_t> find(std::string_view id, const std::optional<std::string>& version) const {
        return lookup(id, version);
    }

    // Writes the entries to index.json atomically; refused while the index is damaged.
    Result<void, std::string> save() const;

    const std::filesystem::path& folder() const { return folder_; }
    const std::vector<PluginEntry>& entries() const { return entries_; }
    const DirectoryLimits& limits() const { return limits_; }
    bool index_damaged() const { return index_damaged_; }
    bool turned_off() const { return limits_.max_plugins == 0; }
    double send_level() const { return send_level_; }
    double send_capacity() const { return send_capacity_; }

    // The validator used by publishing (a test may point it at another program).
    void set_validator(plugins::Validator validator) { validator_ = std::move(validator); }
    // The file operations its writes go through (the store's); none: the system's.
    void set_file_ops(std::shared_ptr<disk::FileOps> ops) { ops_ = std::move(ops); }

  private:
    Directory() = default;

    // Index in `entries_` of the entry a fetch would choose.
    std::optional<std::size_t> choose(std::string_view id, const std::optional<std::string>& version) const;

    std::filesystem::path folder_;
    std::vector<PluginEntry> entries_;
    double send_rate_ = 32.0;
    double send_capacity_ = 512.0;
    double send_level_ = 512.0;
    clock::Instant send_refilled_{};
    DirectoryLimits limits_;
    bool index_damaged_ = false;
    plugins::Validator validator_;
    std::shared_ptr<disk::FileOps> ops_;
};

struct Directory::Loaded {
    Directory directory;
    std::vector<std::string> notices;
};

}  // namespace plugins

using Directory = plugins::Directory;
using DirectoryLimits = plugins::DirectoryLimits;
using plugins::kIndexCap;
using plugins::kListBudget;
using target::kDirectory;

namespace directory {

// The folder joined with the digest followed by ".bin".
std::filesystem::path bundle_path(const std::filesystem::path& folder, std::string_view digest);

// Full Unicode lower-casing (language-neutral, with the final-sigma rule).
std::string lower(std::string_view text);

// A query as listing uses it: trimmed of white space, cut to 200 characters, lower-cased.
std::string prepare_query(std::string_view query);

// Whether an entry's id, name, description or author, lower-cased, contains the prepared query (an
// empty query matches everything).
bool matches_query(std::string_view prepared, const PluginEntry& entry);

// A text as skip notices show it: backslash escapes for backslashes, quote marks, control and other
// invisible characters.
std::string escape_for_display(std::string_view text);

// The index's JSON text (pretty, fields in order, "[]" when empty) and its reader.
std::string index_text(const std::vector<PluginEntry>& entries);
Result<std::vector<PluginEntry>, std::string> parse_index(std::string_view text);

}  // namespace directory
}  // namespace corvanta::store
