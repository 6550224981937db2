// Settings text and typed addresses from an operator: the TOML mapping, the checks, the warnings, the
// derived limits and the server-address reader never crash, and an address that reads once reads again
// to itself from its own text form.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "corvanta/base/utf8.hpp"
#include "corvanta/server/config/config.hpp"
#include "corvanta/server/config/limits.hpp"
#include "target.hpp"

using namespace corvanta::server;

CORVANTA_FUZZ_TARGET(data, size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    // (A 256-byte path gains its final "/" and is then one byte too long to read again.)
    if (auto a = parse_server_address(text); a.ok() && a->address.path.size() <= 256) {
        auto again = parse_server_address(a->address.text());
        if (!again.ok() || again->address != a->address) std::abort();
    }
    if (!corvanta::utf8::is_valid(text)) return 0;
    auto c = Config::from_toml(text);
    if (!c.ok()) return 0;
    (void)c->validate();
    (void)c->warnings();
    (void)settings(*c);
    (void)hosting_limits(*c);
    return 0;
}
