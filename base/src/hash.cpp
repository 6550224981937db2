#include "corvanta/base/hash.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <string>
#include <utility>

#include "corvanta/base/log.hpp"

namespace corvanta::hash {

namespace detail {

namespace {

[[noreturn]] void digest_failed(const char* what) {
    log::ending(std::string("the digest library failed (") + what + ")");
    std::abort();
}

const EVP_MD* md_of(int kind) {
    return kind == 0 ? EVP_sha256() : EVP_sha1();
}

// Threads of the server's pools may still be ending (and handing back their per-thread state to the
// library) while the process exits: the library's own clean-up at exit would free that state under
// them. The exit frees everything anyway, so that clean-up is turned off before the first use.
void init_library() {
    static const bool done = [] { return OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1; }();
    (void)done;
}

}  // namespace

Digest::Digest(int kind) : ctx_((init_library(), EVP_MD_CTX_new())), kind_(kind) {
    if (ctx_ == nullptr) digest_failed("EVP_MD_CTX_new");
    if (EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), md_of(kind_), nullptr) != 1) {
        digest_failed("EVP_DigestInit_ex");
    }
}

Digest::~Digest() {
    if (ctx_ != nullptr) EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_));
}

Digest::Digest(Digest&& other) noexcept : ctx_(std::exchange(other.ctx_, nullptr)), kind_(other.kind_) {}

Digest& Digest::operator=(Digest&& other) noexcept {
    if (this != &other) {
        if (ctx_ != nullptr) EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_));
        ctx_ = std::exchange(other.ctx_, nullptr);
        kind_ = other.kind_;
    }
    return *this;
}

void Digest::update(const void* data, std::size_t len) {
    if (ctx_ == nullptr) digest_failed("use after move");
    if (len == 0) return;
    if (EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data, len) != 1) digest_failed("EVP_DigestUpdate");
}

void Digest::finish(std::uint8_t* out) {
    if (ctx_ == nullptr) digest_failed("use after move");
    auto* ctx = static_cast<EVP_MD_CTX*>(ctx_);
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx, out, &len) != 1) digest_failed("EVP_DigestFinal_ex");
    if (EVP_DigestInit_ex(ctx, md_of(kind_), nullptr) != 1) digest_failed("EVP_DigestInit_ex");
}

}  // namespace detail

Sha256Digest sha256(std::span<const std::uint8_t> bytes) {
    return Sha256().update(bytes).finish();
}
Sha256Digest sha256(std::string_view bytes) {
    return Sha256().update(bytes).finish();
}
Sha1Digest sha1(std::span<const std::uint8_t> bytes) {
    return Sha1().update(bytes).finish();
}
Sha1Digest sha1(std::string_view bytes) {
    return Sha1().update(bytes).finish();
}

bool equal_constant_time(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    if (a.size() != b.size()) return false;
    // volatile keeps the compiler from turning the loop into an early-exit comparison.
    volatile std::uint8_t diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        diff = diff | static_cast<std::uint8_t>(a[i] ^ b[i]);
    return diff == 0;
}

bool equal_constant_time(std::string_view a, std::string_view b) {
    return equal_constant_time(std::span{reinterpret_cast<const std::uint8_t*>(a.data()), a.size()},
                               std::span{reinterpret_cast<const std::uint8_t*>(b.data()), b.size()});
}

}  // namespace corvanta::hash
