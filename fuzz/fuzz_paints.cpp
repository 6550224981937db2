// Paint lists read from document text: never a crash, and what reads back writes the same again. The
// buffered-content road must accept whatever valid UTF-8 the text road accepts, with the same result.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "corvanta/base/utf8.hpp"
#include "corvanta/document/records/json/effect.hpp"
#include "corvanta/document/records/json/paint.hpp"
#include "corvanta/document/records/json/stroke.hpp"
#include "corvanta/document/records/json/vector.hpp"
#include "corvanta/json/mapping.hpp"
#include "target.hpp"

namespace {

template <class T>
void check(std::string_view text) {
    namespace json = corvanta::json;
    auto direct = json::from_text<T>(text);
    auto via_value = json::from_text_via_value<T>(text);
    auto via_content = json::from_text_via_content<T>(text);
    if (!direct) return;
    // The text road skips unknown values without checking their UTF-8 or the range of their numbers;
    // buffering checks both (a skipped 1e999 is "number out of range" there).
    if (!via_content) {
        if (corvanta::utf8::is_valid(text) && via_content.error().message != "number out of range")
            std::abort();
        return;
    }
    const std::string written = json::to_text(*direct);
    if (json::to_text(*via_content) != written) std::abort();
    (void)via_value;
    // A written record reads back unless it held a number that is not finite (written as null).
    auto again = json::from_text<T>(written);
    if (!again) {
        if (written.find("null") == std::string::npos) std::abort();
        return;
    }
    if (json::to_text(*again) != written) std::abort();
}

}  // namespace

CORVANTA_FUZZ_TARGET(data, size) {
    if (size == 0) return 0;
    using namespace corvanta::doc;
    // The first byte picks the record; the rest is the text.
    const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 4) {
        case 0:
            check<std::vector<Paint>>(text);
            break;
        case 1:
            check<std::vector<Effect>>(text);
            break;
        case 2:
            check<StrokeProps>(text);
            break;
        default:
            check<VectorNetwork>(text);
            break;
    }
    return 0;
}
