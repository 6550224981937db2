// Decodes and checks arbitrary manifest text, and reads it as a plugin directory index. A manifest that
// passes must hold to the rules it passed; nothing may crash, recurse without bound or allocate from an
// announced size.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "corvanta/base/utf8.hpp"
#include "corvanta/store/plugins/directory.hpp"
#include "corvanta/store/plugins/manifest.hpp"
#include "target.hpp"

using corvanta::store::plugins::Manifest;

CORVANTA_FUZZ_TARGET(data, size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    if (!corvanta::utf8::is_valid(text)) return 0;  // the bundle reader lets only UTF-8 through

    auto m = Manifest::parse(text);
    if (m.ok()) {
        if (m->name.empty() || m->commands.size() > 64 || m->api.level < 1 || m->api.level > 6) std::abort();
        if (!m->widget && m->commands.empty()) std::abort();
        for (const auto& c : m->commands) {
            if (c.label.empty() || c.params.size() > 32) std::abort();
            for (const auto& p : c.params)
                if (p.min && p.max && *p.min > *p.max) std::abort();
        }
        (void)Manifest::version_order(m->version, "1.0");
    }

    auto index = corvanta::store::directory::parse_index(text);
    if (index.ok()) {
        // What the index writes reads back the same.
        auto again = corvanta::store::directory::parse_index(corvanta::store::directory::index_text(*index));
        if (!again.ok() || *again != *index) std::abort();
    }
    return 0;
}
