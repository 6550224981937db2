// Buffers arbitrary bytes as content, then reads typed values from it on the content road.
#include <cstdint>
#include <string_view>

#include "corvanta/json/mapping.hpp"
#include "target.hpp"

CORVANTA_FUZZ_TARGET(data, size) {
    using namespace corvanta::json;
    TextReader r(std::string_view(reinterpret_cast<const char*>(data), size));
    auto c = r.parse_content();
    if (!c.ok()) return 0;
    (void)from_content<std::vector<double>>(*c);
    (void)from_content<std::map<std::string, std::string>>(*c);
    (void)from_content<std::map<uint64_t, std::optional<uint32_t>>>(*c);
    Value v = c->to_value();
    (void)to_text(v);
    return 0;
}
