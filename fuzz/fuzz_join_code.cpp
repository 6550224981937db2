// Typed join codes: cleaning never accepts a character outside the code alphabet, a cleaned code
// cleans to itself, and a code sealed under its keys unseals to the same token.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "corvanta/store/sharing/join_code.hpp"
#include "corvanta/store/sharing/links.hpp"
#include "target.hpp"

CORVANTA_FUZZ_TARGET(data, size) {
    using namespace corvanta::store::links;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto cleaned = parse_join_code(text);
    if (!cleaned.ok()) return 0;
    const std::string& code = cleaned.value();
    if (code.empty() || code.size() > kMaxTypedCode) std::abort();
    for (char c : code)
        if (kCodeAlphabet.find(c) == std::string_view::npos) std::abort();
    auto again = parse_join_code(code);
    if (!again.ok() || again.value() != code) std::abort();
    // Deriving is slow on purpose: only whole codes are sealed.
    if (code.size() == kCodeLength) {
        JoinCodeKeys keys = derive_code_keys(code);
        const std::string token = "AAAAAAAAAAAAAAAAAAAAAA";
        auto sealed = seal(keys, token);
        if (!sealed.ok() || unseal(keys, sealed.value()) != token) std::abort();
    }
    return 0;
}
