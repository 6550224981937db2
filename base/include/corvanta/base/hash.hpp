// SHA-256 and SHA-1 digests (OpenSSL EVP), and the constant-time comparison used for secrets.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace corvanta::hash {

using Sha256Digest = std::array<std::uint8_t, 32>;
using Sha1Digest = std::array<std::uint8_t, 20>;

namespace detail {
// An EVP digest context; `kind` 0 is SHA-256, 1 is SHA-1. A failure inside OpenSSL (only possible when
// memory runs out or the library is misconfigured) ends the process: a wrong digest must never be used.
class Digest {
  public:
    explicit Digest(int kind);
    ~Digest();
    Digest(const Digest&) = delete;
    Digest& operator=(const Digest&) = delete;
    Digest(Digest&& other) noexcept;
    Digest& operator=(Digest&& other) noexcept;

    void update(const void* data, std::size_t len);
    // Writes the digest to `out` (32 or 20 bytes) and resets the context for a new message.
    void finish(std::uint8_t* out);

  private:
    void* ctx_;
    int kind_;
};
}  // namespace detail

// Incremental SHA-256: update any number of times, then finish (which starts over).
class Sha256 {
  public:
    Sha256() : d_(0) {}
    Sha256& update(std::span<const std::uint8_t> bytes) {
        d_.update(bytes.data(), bytes.size());
        return *this;
    }
    Sha256& update(std::string_view bytes) {
        d_.update(bytes.data(), bytes.size());
        return *this;
    }
    Sha256Digest finish() {
        Sha256Digest out;
        d_.finish(out.data());
        return out;
    }

  private:
    detail::Digest d_;
};

// Incremental SHA-1 (only for the WebSocket accept key; never for anything secret).
class Sha1 {
  public:
    Sha1() : d_(1) {}
    Sha1& update(std::span<const std::uint8_t> bytes) {
        d_.update(bytes.data(), bytes.size());
        return *this;
    }
    Sha1& update(std::string_view bytes) {
        d_.update(bytes.data(), bytes.size());
        return *this;
    }
    Sha1Digest finish() {
        Sha1Digest out;
        d_.finish(out.data());
        return out;
    }

  private:
    detail::Digest d_;
};

Sha256Digest sha256(std::span<const std::uint8_t> bytes);
Sha256Digest sha256(std::string_view bytes);
Sha1Digest sha1(std::span<const std::uint8_t> bytes);
Sha1Digest sha1(std::string_view bytes);

// Compares two byte strings without stopping at the first difference: every byte pair is XORed and
// the results ORed. Texts of different lengths are unequal (their lengths are not secret: callers
// compare fixed-length digests).
bool equal_constant_time(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);
bool equal_constant_time(std::string_view a, std::string_view b);

}  // namespace corvanta::hash
