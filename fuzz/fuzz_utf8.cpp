// UTF-8 checks: the validator, the decoder and the lossy conversion must agree on every input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "corvanta/base/utf8.hpp"
#include "target.hpp"

// Takes the step-by-step decoder as the reference: one pass over the input gives the first bad
// offset, the number of steps and a rebuilt string, and the validator, the counter and the lossy
// conversion must match them. Trimming is checked apart: its result must lie inside the input and
// not change when trimmed again. Any mismatch aborts, which the fuzzer reports as a crash.
CORVANTA_FUZZ_TARGET(data, size) {
    using namespace corvanta;
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    // Decode step by step; the first failure must be where the validator says.
    std::size_t pos = 0;
    std::optional<std::size_t> first_bad;
    std::string rebuilt;
    std::size_t count = 0;
    while (pos < text.size()) {
        const std::size_t at = pos;
        const auto cp = utf8::decode_next(text, pos);
        if (pos <= at || pos > text.size()) std::abort();
        if (!cp) {
            if (!first_bad) first_bad = at;
            utf8::append(rebuilt, 0xFFFD);
        } else {
            if (*cp > 0x10FFFF || (*cp >= 0xD800 && *cp <= 0xDFFF)) std::abort();
            utf8::append(rebuilt, *cp);
        }
        // A failed step counts as one too, so count_code_points must agree with the number of
        // U+FFFD and decoded characters in rebuilt.
        ++count;
    }
    if (utf8::first_invalid(text) != first_bad) std::abort();
    if (utf8::count_code_points(text) != count) std::abort();

    const std::string lossy = utf8::lossy(text);
    if (lossy != rebuilt || !utf8::is_valid(lossy)) std::abort();
    if (!first_bad && lossy != text) std::abort();

    const std::string_view trimmed = utf8::trim_white_space(text);
    if (trimmed.data() < text.data() || trimmed.data() + trimmed.size() > text.data() + text.size())
        std::abort();
    if (utf8::trim_white_space(trimmed) != trimmed) std::abort();
    return 0;
}
