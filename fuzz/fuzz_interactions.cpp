// A node's interactions read from document text: no input may crash the reader, and whatever it
// accepts must be written in a form that every road reads back as the same interactions.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "corvanta/document/records/json/prototype.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvanta;
    using List = std::vector<doc::Interaction>;
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    // The same text on the road of a change's value must not crash either.
    (void)json::from_text_via_value<List>(text);

    auto read = json::from_text<List>(text);
    if (!read.ok()) {
        // Every error read from text carries its position.
        if (!read.error().has_position()) std::abort();
        return 0;
    }
    const std::string written = json::to_text(*read);
    auto again = json::from_text<List>(written);
    auto via_value = json::from_text_via_value<List>(written);
    for (const auto* back : {&again, &via_value}) {
        if (back->ok()) {
            if (!(**back == *read)) std::abort();
        } else if (back->error().message != "recursion limit exceeded") {
            // A colour given as text is written as an object, one level deeper; nothing else may fail.
            std::abort();
        }
    }
    if (again.ok() && json::to_text(*again) != written) std::abort();
    return 0;
}
