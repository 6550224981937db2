// Comment threads and board items read from document text: no input may crash, and whatever reads
// must write back to a text that reads again as the same value, on the value road as on the text road.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "corvanta/document/records/board/json/board.hpp"
#include "corvanta/document/records/board/json/comment.hpp"
#include "corvanta/json/mapping.hpp"
#include "target.hpp"

namespace {

namespace json = corvanta::json;

template <class T>
void check(std::string_view text) {
    auto read = json::from_text<T>(text);
    auto via_value = json::from_text_via_value<T>(text);
    if (read.ok() && via_value.ok() && !(*read == *via_value)) std::abort();
    if (!read.ok()) {
        // Rendering must not fail either; errors from text carry a position.
        if (read.error().fmt().empty() || !read.error().has_position()) std::abort();
        return;
    }
    const std::string written = json::to_text(*read);
    auto again = json::from_text<T>(written);
    if (!again.ok() || !(*again == *read)) std::abort();
    auto again_value = json::from_text_via_value<T>(written);
    if (!again_value.ok() || !(*again_value == *read)) std::abort();
    if (json::to_text(*again) != written) std::abort();
}

}  // namespace

CORVANTA_FUZZ_TARGET(data, size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    check<corvanta::doc::Comment>(text);
    check<std::vector<corvanta::doc::Comment>>(text);
    check<corvanta::doc::BoardItem>(text);
    check<std::vector<corvanta::doc::BoardItem>>(text);
    return 0;
}
