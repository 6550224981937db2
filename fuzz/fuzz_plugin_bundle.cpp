// Reads arbitrary bytes as a plugin bundle. A bundle that reads must write back to the same bytes; its
// manifest, asset names and module outline are then checked as the directory would. The same bytes as
// a module are validated in process when their outline reads (on this thread, with no time limit).
// Nothing may crash or allocate from an announced length.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "corvanta/store/plugins/bundle.hpp"
#include "corvanta/store/plugins/module_check.hpp"
#include "target.hpp"

using namespace corvanta::store::plugins;

CORVANTA_FUZZ_TARGET(data, size) {
    std::span<const std::uint8_t> bytes(data, size);
    auto b = Bundle::read(bytes, 1 << 20);
    if (b.ok()) {
        if (b->write() != std::vector<std::uint8_t>(bytes.begin(), bytes.end())) std::abort();
        if (b->assets.size() > kMaxAssets) std::abort();
        (void)Manifest::parse(b->manifest);
        for (const auto& a : b->assets)
            (void)check_asset_name(a.name);
        (void)read_outline(b->code);
    }
    // The same bytes as a module.
    auto outline = read_outline(bytes);
    if (outline.ok()) {
        for (const auto& imp : outline->imports)
            if (imp.kind == ExternKind::Func && imp.type_index >= outline->types.size()) std::abort();
        for (const auto& e : outline->exports)
            (void)check_entry_type(*outline, e);
        const ModuleVerdict verdict = validate_module(bytes);
        if (verdict.kind == ModuleVerdict::Kind::Fault) std::abort();
    }
    return 0;
}
