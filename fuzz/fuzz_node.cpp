// A node record read from document text: any input gives a node or an error, never a crash, and a node
// that was read is written and read back unchanged. The same text parsed into a value first, and
// buffered first, goes through the other two roads.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "corvanta/document/records/json/node.hpp"
#include "target.hpp"

CORVANTA_FUZZ_TARGET(data, size) {
    using namespace corvanta;
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    auto node = json::from_text<doc::Node>(text);
    if (node.ok()) {
        const std::string written = json::to_text(*node);
        auto again = json::from_text<doc::Node>(written);
        if (!again.ok() || !(*again == *node)) std::abort();
        auto pretty = json::from_text<doc::Node>(json::to_pretty_text(*node));
        if (!pretty.ok() || !(*pretty == *node)) std::abort();
    } else if (!node.error().has_position()) {
        // Every error of the text road carries its line and column.
        std::abort();
    }

    auto value = json::parse(text);
    if (value.ok()) {
        auto from_value = doc::Node::from_json(*value);
        if (from_value.ok()) {
            auto back = doc::Node::from_json(from_value->to_json());
            if (!back.ok() || !(*back == *from_value)) std::abort();
        }
    }
    (void)json::from_text_via_content<doc::Node>(text);
    return 0;
}
