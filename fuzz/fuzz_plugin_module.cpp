// Reads arbitrary bytes as a plugin module and validates them as they stream by. Whatever the streaming
// validation accepts, the validation of the module's in-memory form must accept too, and the module
// check's verdict and description must be the in-memory validation's (compared on small inputs; larger
// ones are only validated). Nothing may crash, and no validation may grow past its memory budget.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "corvanta/store/plugins/module_check.hpp"
#include "target.hpp"

using namespace corvanta::store::plugins;

CORVANTA_FUZZ_TARGET(data, size) {
    const std::span<const std::uint8_t> module(data, size);
    const ModuleVerdict streamed = validate_streaming(module);
    if (size > 8192) return 0;
    const ModuleVerdict verdict = validate_module(module);
    if (verdict.kind == ModuleVerdict::Kind::Fault) {
        // Only a module whose validation would outgrow its budget is the server's fault.
        if (verdict.text.find("of memory") == std::string::npos) std::abort();
        return 0;
    }
    const ModuleVerdict full = validate_in_memory(module);
    if (streamed.ok() && !full.ok()) std::abort();
    if (!(verdict == full)) std::abort();
    return 0;
}
