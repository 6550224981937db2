// The plugin module check's memory: a large module is validated in little more memory than its size. The
// peak is measured as the allocator of the shipped program keeps it; under the sanitizers, whose
// allocator holds freed memory back a while, it reads several times higher.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include "corvanta/store/plugins/module_check.hpp"
#include "wasm_bytes.hpp"

namespace {

using namespace corvanta::store::plugins;
using namespace wasm_bytes;

// A valid plugin module of about `target` bytes: 1024 functions of type (i32) -> i32 whose bodies add 1
// to their argument over and over, a memory, and the two exports.
Bytes large_module(std::size_t target) {
    const std::uint32_t funcs = 1024;
    Bytes m = {0x00, 0x61, 0x73, 0x6D, 0x01, 0x00, 0x00, 0x00};
    section(m, 1, {0x01, 0x60, 0x01, 0x7F, 0x01, 0x7F});
    Bytes functions;
    leb(functions, funcs);
    functions.insert(functions.end(), funcs, 0x00);
    section(m, 3, functions);
    section(m, 5, {0x01, 0x00, 0x01});
    Bytes exports = {0x02};
    Bytes n = name_bytes("memory");
    exports.insert(exports.end(), n.begin(), n.end());
    exports.insert(exports.end(), {0x02, 0x00});
    n = name_bytes("corvanta_run");
    exports.insert(exports.end(), n.begin(), n.end());
    exports.insert(exports.end(), {0x00, 0x00});
    section(m, 7, exports);
    Bytes body = {0x00, 0x20, 0x00};
    for (std::size_t k = 0; k < target / funcs / 3; ++k)
        body.insert(body.end(), {0x41, 0x01, 0x6A});
    body.push_back(0x0B);
    Bytes code;
    leb(code, funcs);
    for (std::uint32_t i = 0; i < funcs; ++i) {
        leb(code, body.size());
        code.insert(code.end(), body.begin(), body.end());
    }
    section(m, 10, code);
    return m;
}

std::uint64_t status_kib(const char* field) {
    FILE* f = std::fopen("/proc/self/status", "r");
    if (f == nullptr) return 0;
    char line[256];
    std::uint64_t v = 0;
    const std::size_t n = std::strlen(field);
    while (std::fgets(line, sizeof line, f) != nullptr)
        if (std::strncmp(line, field, n) == 0) v = std::strtoull(line + n, nullptr, 10);
    std::fclose(f);
    return v;
}

// How much a validation raises the peak resident memory of a process of its own (a child, whose peak
// is reset first), or nothing when that can't be measured here.
std::optional<std::uint64_t> peak_growth(const Bytes& module,
                                         ModuleVerdict (*validate)(std::span<const std::uint8_t>,
                                                                   std::uint64_t)) {
    int fds[2];
    if (::pipe(fds) != 0) return std::nullopt;
    const pid_t pid = ::fork();
    if (pid < 0) return std::nullopt;
    if (pid == 0) {
        ::close(fds[0]);
        std::uint64_t growth = ~std::uint64_t{0};
        FILE* reset = std::fopen("/proc/self/clear_refs", "w");
        if (reset != nullptr && std::fputs("5", reset) >= 0 && std::fclose(reset) == 0) {
            const std::uint64_t before = status_kib("VmHWM:");
            const bool ok = validate(module, ValidatorLimits{}.memory).ok();
            const std::uint64_t after = status_kib("VmHWM:");
            if (ok && before != 0) growth = (after - before) * 1024;
        }
        (void)!::write(fds[1], &growth, sizeof growth);
        ::_exit(0);
    }
    ::close(fds[1]);
    std::uint64_t growth = ~std::uint64_t{0};
    const bool got = ::read(fds[0], &growth, sizeof growth) == static_cast<ssize_t>(sizeof growth);
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!got || growth == ~std::uint64_t{0}) return std::nullopt;
    return growth;
}

TEST(PluginModuleRoads, ALargeModuleIsValidatedInLittleMoreMemoryThanItsSize) {
    const Bytes module = large_module(4 * 1048576);
    ASSERT_EQ(validate_streaming(module), ModuleVerdict::valid());
    const auto streamed = peak_growth(module, validate_module);
    if (!streamed) GTEST_SKIP() << "the peak resident memory can't be reset here";
    const auto in_memory = peak_growth(module, validate_in_memory);
    std::printf("validating %zu bytes raised the peak resident memory by %llu KiB (%llu KiB in memory)\n",
                module.size(), static_cast<unsigned long long>(*streamed >> 10),
                static_cast<unsigned long long>(in_memory.value_or(0) >> 10));
    EXPECT_LT(*streamed, module.size());
}

}  // namespace
