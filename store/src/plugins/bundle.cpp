/*
 * Turns a plugin bundle from flat bytes into a Bundle and back, and decides whether its contents
 * are acceptable. The layout is a magic prefix, a manifest block, a code block, an asset count,
 * then a name block and a data block per asset, where a block is a 32-bit little-endian length
 * followed by that many bytes. Bundle::read settles framing, UTF-8 and the size and count limits,
 * while Bundle::check judges the version, module and asset names, so a bundle that reads well may
 * still be refused. Bundle::write emits the order read expects, so the two must change together.
 */
#include "corvanta/store/plugins/bundle.hpp"

#include <set>

#include "corvanta/base/encoding.hpp"
#include "corvanta/base/hash.hpp"
#include "corvanta/base/utf8.hpp"

namespace corvanta::store::plugins {
namespace {

constexpr std::string_view kCutShort = "the bundle is cut short";

class Reader {
  public:
    explicit Reader(std::span<const std::uint8_t> b) : b_(b) {}

    // Relies on pos_ staying within b_, as the unsigned subtraction would otherwise wrap to a huge
    // number and defeat the length checks.
    std::size_t left() const { return b_.size() - pos_; }

    Result<std::uint32_t, std::string> u32() {
        if (left() < 4) return Err{std::string(kCutShort)};
        // Each byte is widened before shifting, because a plain uint8_t promotes to signed int and
        // a high byte shifted by 24 would reach the sign bit.
        std::uint32_t v =
            static_cast<std::uint32_t>(b_[pos_]) | static_cast<std::uint32_t>(b_[pos_ + 1]) << 8 |
            static_cast<std::uint32_t>(b_[pos_ + 2]) << 16 | static_cast<std::uint32_t>(b_[pos_ + 3]) << 24;
        pos_ += 4;
        return v;
    }
    Result<std::span<const std::uint8_t>, std::string> block() {
        std::uint32_t len = CV_TRY(u32());
        // Comparing with what is left, rather than adding len to pos_, leaves no sum that could
        // overflow.
        if (len > left()) return Err{std::string(kCutShort)};
        // The span borrows the reader's input, so read copies out whatever the Bundle keeps.
        auto s = b_.subspan(pos_, len);
        pos_ += len;
        return s;
    }
    Result<std::string, std::string> text(std::string_view label) {
        auto s = CV_TRY(block());
        std::string_view t(reinterpret_cast<const char*>(s.data()), s.size());
        if (!utf8::is_valid(t)) return Err{"the bundle's " + std::string(label) + " isn't UTF-8 text"};
        return std::string(t);
    }
    // Has no bounds check: the caller must already know that n bytes remain, as read does after
    // matching the magic.
    void skip(std::size_t n) { pos_ += n; }

  private:
    std::span<const std::uint8_t> b_;
    std::size_t pos_ = 0;
};

bool is_name_byte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_';
}

char ascii_lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Writes the low 32 bits, lowest byte first, so 300 becomes 2C 01 00 00.
void put_u32(std::vector<std::uint8_t>& out, std::size_t v) {
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<std::uint8_t>((v >> (8 * i)) & 0xFF));
}

void put_block(std::vector<std::uint8_t>& out, const void* data, std::size_t n) {
    put_u32(out, n);
    const auto* p = static_cast<const std::uint8_t*>(data);
    out.insert(out.end(), p, p + n);
}

}  // namespace

Result<Bundle, std::string> Bundle::read(std::span<const std::uint8_t> bytes, std::uint64_t limit) {
    if (bytes.size() > limit)
        return Err{"the bundle is " + std::to_string(bytes.size() / 1024) + " KB, over the " +
                   std::to_string(limit / 1024) + " KB limit"};
    // The size test comes first so that the prefix view can't run past a short input.
    if (bytes.size() < kBundleMagic.size() ||
        std::string_view(reinterpret_cast<const char*>(bytes.data()), kBundleMagic.size()) != kBundleMagic)
        return Err{std::string("that isn't a Corvanta plugin bundle")};
    Reader r(bytes);
    r.skip(kBundleMagic.size());
    Bundle b;
    b.manifest = CV_TRY(r.text("manifest"));
    auto code = CV_TRY(r.block());
    b.code.assign(code.begin(), code.end());
    std::uint32_t count = CV_TRY(r.u32());
    // Must precede the reserve, or a few bytes of input could request room for billions of assets.
    if (count > kMaxAssets) return Err{"the bundle has more than " + std::to_string(kMaxAssets) + " assets"};
    b.assets.reserve(count);
    for (std::uint32_t i = 0; i < count; ++i) {
        BundleAsset a;
        a.name = CV_TRY(r.text("asset name"));
        auto data = CV_TRY(r.block());
        a.bytes.assign(data.begin(), data.end());
        b.assets.push_back(std::move(a));
    }
    if (r.left() != 0) return Err{std::to_string(r.left()) + " bytes after the bundle"};
    return b;
}

Result<void, std::string> check_asset_name(std::string_view name) {
    auto refuse = [&] {
        return Err{"asset `" + utf8::first_chars(name, 40) + "` must be a plain file name: 1\u2013" +
                   std::to_string(kMaxAssetName) + " letters, digits, `.`, `-` or `_`"};
    };
    // Windows reserves device names whatever the extension, so the part before the first dot is
    // compared in lower case: `Con.tar.gz` gives `con` and is refused.
    std::string stem;
    for (char c : name.substr(0, name.find('.')))
        stem.push_back(ascii_lower(c));
    if (stem == "con" || stem == "prn" || stem == "aux" || stem == "nul") return refuse();
    // `com1.txt` is refused, but `com10` passes because its stem has five characters.
    if (stem.size() == 4 && (stem.starts_with("com") || stem.starts_with("lpt")) && stem[3] >= '0' &&
        stem[3] <= '9')
        return refuse();
    // The empty test must come before front() and back(), which are undefined on an empty view.
    if (name.empty() || name.size() > kMaxAssetName || name.front() == '.' || name.back() == '.')
        return refuse();
    for (char c : name)
        if (!is_name_byte(c)) return refuse();
    return {};
}

Result<void, PluginError> Bundle::check_code(std::span<const std::uint8_t> module, const PluginLimits& limits,
                                             const Validator& validator) {
    // The qualifier selects the free function; without it the name would find this member and
    // recurse.
    return plugins::check_code(module, limits, validator);
}

Result<Manifest, std::string> Bundle::check(const Validator& validator, ValidationNote* note) const {
    Manifest m = CV_TRY(Manifest::parse(manifest));
    if (!is_version(m.version))
        return Err{
            "a plugin in a directory needs a version of 1\u20134 numbers like 1.0.0 in its manifest (got `" +
            utf8::first_chars(m.version, 40) + "`)"};
    if (auto c = plugins::check_code(code, kPluginLimits, validator, note); !c.ok()) {
        // A module the server couldn't check is the server's fault, not the plugin's: said as it is.
        if (c.error().kind != PluginError::Kind::Invalid) return Err{c.error().fmt()};
        return Err{m.name + ": " + c.error().fmt()};
    }
    // Repeats read's limit so that it also holds for a Bundle filled in another way.
    if (assets.size() > kMaxAssets) return Err{"more than " + std::to_string(kMaxAssets) + " assets"};
    std::set<std::string> seen;
    for (const auto& a : assets) {
        CV_CHECK(check_asset_name(a.name));
        std::string lower;
        for (char c : a.name)
            lower.push_back(ascii_lower(c));
        // Names differing only in case count as duplicates, since `Logo.png` and `logo.png` would
        // be one file on a case-insensitive file system. ASCII folding is enough because
        // check_asset_name has already passed.
        if (!seen.insert(std::move(lower)).second) return Err{"two assets are called `" + a.name + "`"};
    }
    return m;
}

// Checks nothing itself, so an unacceptable bundle is written as it stands.
std::vector<std::uint8_t> Bundle::write() const {
    std::vector<std::uint8_t> out(kBundleMagic.begin(), kBundleMagic.end());
    put_block(out, manifest.data(), manifest.size());
    put_block(out, code.data(), code.size());
    put_u32(out, assets.size());
    for (const auto& a : assets) {
        put_block(out, a.name.data(), a.name.size());
        put_block(out, a.bytes.data(), a.bytes.size());
    }
    return out;
}

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
    auto d = hash::sha256(bytes);
    return hex::lower(std::span<const std::uint8_t>(d.data(), d.size()));
}

}  // namespace corvanta::store::plugins
