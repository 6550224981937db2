// Library bundles: the ZIP archive a team library travels in.
//
// The archive holds "library/manifest.json" (what the library offers), "library/document.json" (the
// library's document in the document file's JSON form) and the images the document uses, under
// "library/images/{key}" or "images/{key}". Entries are looked up by those exact names and nothing is
// ever unpacked to disk. Every entry is bounded before it is inflated: by its declared size against its
// own cap and the archive's read budget, and again while reading, where at most cap + 1 bytes are
// produced whatever the archive declares.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvanta/base/bytes.hpp"
#include "corvanta/base/result.hpp"
#include "corvanta/document/tree/doc_file.hpp"
#include "corvanta/document/tree/document.hpp"
#include "corvanta/json/mapping.hpp"

namespace corvanta::store::library {

inline constexpr std::uint64_t kManifestCap = 16777216;        // 16 MiB
inline constexpr std::uint64_t kDocumentCap = 536870912;       // 512 MiB
inline constexpr std::uint64_t kImageCap = 536870912;          // 512 MiB each
inline constexpr std::uint64_t kImagesAllowance = 1073741824;  // 1 GiB together
inline constexpr std::string_view kManifestEntry = "library/manifest.json";
inline constexpr std::string_view kDocumentEntry = "library/document.json";

// A component or component set the library offers.
struct LibraryAsset {
    std::uint64_t id = 0;
    std::string name;
    bool set = false;
    std::uint64_t version = 0;
    bool published = false;
    bool operator==(const LibraryAsset&) const = default;
};

struct LibraryStyle {
    std::string id;
    std::string name;
    std::string type;
    std::uint64_t version = 0;
    bool published = false;
    bool operator==(const LibraryStyle&) const = default;
};

struct LibraryCollection {
    std::string id;
    std::string name;
    std::uint64_t version = 0;
    bool published = false;
    bool operator==(const LibraryCollection&) const = default;
};

struct LibraryVariable {
    std::string id;
    std::string name;
    std::string collection;
    std::string type;
    std::uint64_t version = 0;
    bool published = false;
    bool operator==(const LibraryVariable&) const = default;
};

// The content of library/manifest.json.
struct LibraryManifest {
    std::string id;
    std::string name;
    std::uint64_t version = 0;
    std::string description;
    std::uint64_t time = 0;
    std::vector<LibraryAsset> components;
    std::vector<LibraryStyle> styles;
    std::vector<LibraryCollection> collections;
    std::vector<LibraryVariable> variables;
    bool operator==(const LibraryManifest&) const = default;
};

// What may still be read from one archive; `limit` is the caller's total, for messages.
struct ReadBudget {
    std::uint64_t remaining = 0;
    std::uint64_t limit = 0;
};

struct LibraryBundle {
    LibraryManifest manifest;
    std::shared_ptr<const doc::Document> document;
};

// An opened archive over borrowed bytes (which must outlive it).
class Archive {
  public:
    ~Archive();
    Archive(Archive&& o) noexcept : za_(std::exchange(o.za_, nullptr)) {}
    Archive& operator=(Archive&&) = delete;
    Archive(const Archive&) = delete;

    // The archive reader's refusal as "i/o error", "invalid Zip archive: {}", "unsupported Zip
    // archive: {}", "specified file not found in archive" or "provided password is incorrect".
    static Result<Archive, std::string> open(ByteSpan bytes);

    // The index of the entry of exactly that name (bytes compared as stored).
    std::optional<std::uint64_t> find(std::string_view name) const;
    // The entry's declared (uncompressed) size, when the archive gives one.
    std::optional<std::uint64_t> declared_size(std::uint64_t index) const;

    // An opened entry; reading decompresses and checks the CRC at its end.
    class Entry {
      public:
        ~Entry();
        Entry(Entry&& o) noexcept : zf_(std::exchange(o.zf_, nullptr)), inflated_(o.inflated_) {}
        Entry& operator=(Entry&&) = delete;
        Entry(const Entry&) = delete;
        // At most `max` + 1 bytes are produced; `over` is set (and nothing given) when there were more
        // than `max`. `expected` (the declared size) only sizes the first allocation.
        Result<std::string, std::string> read(std::uint64_t max, std::uint64_t expected, bool& over);
        // The bytes inflated so far, whether or not the read succeeded.
        std::uint64_t inflated() const { return inflated_; }

      private:
        friend class Archive;
        explicit Entry(void* zf) : zf_(zf) {}
        void* zf_;
        std::uint64_t inflated_ = 0;
    };
    // Opens an entry; the error is the reader's text.
    Result<Entry, std::string> open_entry(std::uint64_t index) const;

  private:
    explicit Archive(void* za) : za_(za) {}
    void* za_;
};

// The library bundle; none when the archive has no library/manifest.json (not a library); or what is
// wrong with it.
using BundleResult = Result<std::optional<LibraryBundle>, doc::DocFileError>;

BundleResult open_bundle(ByteSpan bundle, std::uint64_t budget_total);

// A bundle read ahead of its publish with the size limit of the day (`limit`): its publish takes `read`
// when the limit is still that one. Nothing was read for a bundle over the limit (`read` is empty): its
// publish refuses it before reading it.
struct OpenedBundle {
    std::uint64_t limit = 0;
    std::optional<BundleResult> read;
};
BundleResult read_bundle(const Archive& archive, ReadBudget& budget);

// One entry under its own cap and the budget; lowers the budget by the bytes read. `inflated`, when
// given, is set to the bytes inflated, whether or not the read succeeded.
Result<std::string, doc::DocFileError> read_entry(ReadBudget& budget, const Archive& archive,
                                                  std::string_view name, std::uint64_t cap,
                                                  std::uint64_t* inflated = nullptr);
// One image entry under the image cap and the images' allowance; none when it can't be read. A read
// that fails still lowers the budget by what it inflated.
std::optional<std::string> read_image_entry(ReadBudget& budget, const Archive& archive,
                                            std::uint64_t allowance, std::string_view name);

// The image record of some bytes: the pixel size read from a PNG, JPEG, GIF, BMP, TIFF or WebP
// header, 0 by 0 for anything else or a header that can't be read.
doc::StoredImage probe_image(std::string bytes);

// The pixel size in an image's header, when it is one of the six formats and its header is whole.
std::optional<std::pair<std::uint32_t, std::uint32_t>> image_size(std::string_view bytes);

// Rust-style descriptions of the first UTF-8 fault, or none for valid text.
std::optional<std::string> utf8_fault(std::string_view bytes);

// Decodes a manifest text; the error is "{} at line {} column {}".
Result<LibraryManifest, std::string> decode_manifest(std::string_view text);

// Whether an id is 1 to `max` bytes of ASCII letters, digits, "-" and "_".
bool is_plain_id(std::string_view id, std::size_t max);

}  // namespace corvanta::store::library

namespace corvanta::json {

template <>
struct Describe<store::library::LibraryAsset> {
    using A = store::library::LibraryAsset;
    static constexpr auto desc = record<A>("LibraryAsset", field("id", &A::id), field("name", &A::name).def(),
                                           field("set", &A::set).def(), field("version", &A::version).def(),
                                           field("published", &A::published).def());
};
template <>
struct Describe<store::library::LibraryStyle> {
    using S = store::library::LibraryStyle;
    static constexpr auto desc =
        record<S>("LibraryStyle", field("id", &S::id).def(), field("name", &S::name).def(),
                  field("type", &S::type).def(), field("version", &S::version).def(),
                  field("published", &S::published).def());
};
template <>
struct Describe<store::library::LibraryCollection> {
    using C = store::library::LibraryCollection;
    static constexpr auto desc =
        record<C>("LibraryCollection", field("id", &C::id).def(), field("name", &C::name).def(),
                  field("version", &C::version).def(), field("published", &C::published).def());
};
template <>
struct Describe<store::library::LibraryVariable> {
    using V = store::library::LibraryVariable;
    static constexpr auto desc =
        record<V>("LibraryVariable", field("id", &V::id).def(), field("name", &V::name).def(),
                  field("collection", &V::collection).def(), field("type", &V::type).def(),
                  field("version", &V::version).def(), field("published", &V::published).def());
};
template <>
struct Describe<store::library::LibraryManifest> {
    using M = store::library::LibraryManifest;
    static constexpr auto desc =
        record<M>("LibraryManifest", field("id", &M::id).def(), field("name", &M::name).def(),
                  field("version", &M::version).def(), field("description", &M::description).def(),
                  field("time", &M::time).def(), field("components", &M::components).def(),
                  field("styles", &M::styles).def(), field("collections", &M::collections).def(),
                  field("variables", &M::variables).def());
};

}  // namespace corvanta::json
