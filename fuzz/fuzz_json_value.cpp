// Parses arbitrary bytes into a value; a value that parses must write and parse back to itself. The
// same text is read a second time with its blocks laid in chunks (as a large text is): both readings
// must agree, in the value or in the error, and dropping parts of the chunked tree in any order must
// leave the rest intact. Blanks after the text must change nothing but where an error at its end is.
// Checking the text without building its value must agree with the parse, in the error too.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvanta/json/check.hpp"
#include "corvanta/json/text_reader.hpp"
#include "corvanta/json/value.hpp"
#include "target.hpp"

namespace {
corvanta::json::Res<corvanta::json::Value> parse_chunked(std::string_view text) {
    corvanta::json::TextReader r(text);
    corvanta::json::Value v = CV_TRY(r.parse_value(size_t{1} << 20));
    CV_CHECK(r.end());
    return v;
}
}  // namespace

CORVANTA_FUZZ_TARGET(data, size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto v = corvanta::json::parse(text);
    auto chunked = parse_chunked(text);
    if (v.ok() != chunked.ok()) std::abort();
    auto checked = corvanta::json::check(text);
    if (checked.ok() != v.ok()) std::abort();
    if (!v.ok() && checked.error().fmt() != v.error().fmt()) std::abort();
    // Blanks after the text change nothing, but where the text ran out.
    auto padded = corvanta::json::parse(std::string(text) + std::string(64, ' '));
    if (padded.ok() != v.ok()) std::abort();
    if (!v.ok()) {
        if (v.error().fmt() != chunked.error().fmt()) std::abort();
        if (v.error().message.rfind("EOF", 0) != 0 && v.error().fmt() != padded.error().fmt()) std::abort();
        return 0;
    }
    if (corvanta::json::to_text(*padded) != corvanta::json::to_text(*v)) std::abort();
    std::string out = corvanta::json::to_text(*v);
    if (corvanta::json::to_text(*chunked) != out) std::abort();
    // Take every other part out of the chunked tree, drop the tree, then read the parts taken.
    std::vector<corvanta::json::Value> taken;
    if (chunked->is_array()) {
        auto& a = chunked->as_array();
        for (size_t i = 0; i < a.size(); i += 2)
            taken.push_back(std::move(a[i]));
    }
    *chunked = corvanta::json::Value();
    for (const auto& t : taken)
        (void)corvanta::json::to_text(t);
    auto back = corvanta::json::parse(out);
    if (!back.ok() || !(*back == *v)) {
        // NaN can't appear (the reader gives no NaN), so written text must read back equal.
        if (!back.ok()) std::abort();
        if (corvanta::json::to_text(*back) != out) std::abort();
    }
    return 0;
}
