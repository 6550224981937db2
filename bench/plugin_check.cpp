// The plugin module check on a 4 MiB module: the outline reader alone, the validation alone (and each of
// its two roads) and the whole check; also the manifest rules and a bundle read.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "corvanta/store/plugins/bundle.hpp"
#include "corvanta/store/plugins/module_check.hpp"

namespace {

using namespace corvanta::store::plugins;
using Bytes = std::vector<std::uint8_t>;

// Writes an unsigned LEB128 number, seven bits a byte with the lowest first and the top bit set
// while more follow: 300 becomes 0xAC 0x02. The loop tests at its end so that 0 still gives one
// byte.
void leb(Bytes& out, std::uint32_t v) {
    do {
        std::uint8_t b = v & 0x7F;
        v >>= 7;
        out.push_back(v ? (b | 0x80) : b);
    } while (v);
}

// The body's length goes ahead of its bytes, so a body must be complete before it is passed here.
void section(Bytes& out, std::uint8_t id, const Bytes& body) {
    out.push_back(id);
    leb(out, static_cast<std::uint32_t>(body.size()));
    out.insert(out.end(), body.begin(), body.end());
}

// A valid plugin module of about `target` bytes: imports of every host function, a memory, and many
// functions of type (i32) -> i32 whose bodies add 1 to their argument over and over.
Bytes make_module(std::size_t target) {
    const std::uint32_t funcs = 1024;
    // Each add takes three bytes, so 4 MiB gives 4194304 / 1024 / 3 = 1365 adds a function. With
    // its framing a function then takes 4101 bytes, and the module ends up slightly over the
    // target.
    const std::size_t body_ops = target / funcs / 3;
    Bytes types;
    // Type 0 is the (i32) -> i32 shared by the module's own functions; the host functions' types
    // follow it, hence the extra 1.
    leb(types, 1 + static_cast<std::uint32_t>(kHostFunctions.size()));
    types.insert(types.end(), {0x60, 0x01, 0x7F, 0x01, 0x7F});
    for (const auto& h : kHostFunctions) {
        types.push_back(0x60);
        leb(types, h.params);
        for (std::uint32_t i = 0; i < h.params; ++i)
            types.push_back(0x7F);
        leb(types, h.results);
        for (std::uint32_t i = 0; i < h.results; ++i)
            types.push_back(0x7F);
    }
    Bytes imports;
    leb(imports, static_cast<std::uint32_t>(kHostFunctions.size()));
    for (std::size_t i = 0; i < kHostFunctions.size(); ++i) {
        // The length prefix of kHostModule, written as a constant: a module name of another length
        // would shift every byte after it.
        leb(imports, 8);
        imports.insert(imports.end(), kHostModule.begin(), kHostModule.end());
        leb(imports, static_cast<std::uint32_t>(kHostFunctions[i].name.size()));
        imports.insert(imports.end(), kHostFunctions[i].name.begin(), kHostFunctions[i].name.end());
        imports.push_back(0x00);
        // Host function i has type i + 1, because type 0 is taken.
        leb(imports, static_cast<std::uint32_t>(i + 1));
    }
    Bytes functions;
    leb(functions, funcs);
    for (std::uint32_t i = 0; i < funcs; ++i)
        functions.push_back(0x00);
    // One memory with no maximum, starting at one 64 KiB page.
    Bytes memory = {0x01, 0x00, 0x01};
    Bytes exports;
    leb(exports, 2);
    leb(exports, 6);
    for (char c : std::string("memory"))
        exports.push_back(static_cast<std::uint8_t>(c));
    exports.insert(exports.end(), {0x02, 0x00});
    leb(exports, 12);
    for (char c : std::string("corvanta_run"))
        exports.push_back(static_cast<std::uint8_t>(c));
    exports.push_back(0x00);
    // Imported functions take the first function indices, so this number is the first function
    // defined in the module itself.
    leb(exports, static_cast<std::uint32_t>(kHostFunctions.size()));
    Bytes code;
    leb(code, funcs);
    // No local declarations, then local.get 0 to push the argument.
    Bytes body = {0x00, 0x20, 0x00};
    // Each round is i32.const 1 and i32.add, which leaves one i32 on the stack, so any number of
    // rounds still ends with the single result the type asks for.
    for (std::size_t k = 0; k < body_ops; ++k)
        body.insert(body.end(), {0x41, 0x01, 0x6A});
    body.push_back(0x0B);
    for (std::uint32_t i = 0; i < funcs; ++i) {
        leb(code, static_cast<std::uint32_t>(body.size()));
        code.insert(code.end(), body.begin(), body.end());
    }
    // The WebAssembly magic bytes and version 1.
    Bytes m = {0x00, 0x61, 0x73, 0x6D, 0x01, 0x00, 0x00, 0x00};
    // The format wants these sections in ascending id order, and the function and code sections
    // must hold the same number of entries.
    section(m, 1, types);
    section(m, 2, imports);
    section(m, 3, functions);
    section(m, 5, memory);
    section(m, 7, exports);
    section(m, 10, code);
    return m;
}

// Built on the first call and shared afterwards. The benchmarks call it before their timed loops,
// so building the module isn't measured.
const Bytes& module4() {
    static const Bytes m = make_module(4 * 1048576);
    return m;
}

void BM_ReadOutline4MiB(benchmark::State& state) {
    const Bytes& m = module4();
    for (auto _ : state) {
        auto r = read_outline(m);
        // SkipWithError marks the run as failed and ends the loop after this pass, so a rejected
        // module doesn't yield a plausible timing.
        if (!r.ok()) state.SkipWithError(r.error().c_str());
        benchmark::DoNotOptimize(r);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(m.size()));
}
BENCHMARK(BM_ReadOutline4MiB)->Unit(benchmark::kMillisecond);

void BM_Validate4MiB(benchmark::State& state) {
    const Bytes& m = module4();
    for (auto _ : state) {
        auto v = validate_module(m);
        if (!v.ok()) state.SkipWithError(v.text.c_str());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(m.size()));
}
// A fixed three passes, instead of letting the library repeat until it has enough time.
BENCHMARK(BM_Validate4MiB)->Unit(benchmark::kMillisecond)->Iterations(3);

// The two roads of the validation apart: the module validated as it is read, and its in-memory form
// built and validated (which the check takes only for modules the first road doesn't accept).
void BM_ValidateStreaming4MiB(benchmark::State& state) {
    const Bytes& m = module4();
    for (auto _ : state) {
        auto v = validate_streaming(m);
        if (!v.ok()) state.SkipWithError(v.text.c_str());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(m.size()));
}
BENCHMARK(BM_ValidateStreaming4MiB)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ValidateInMemory4MiB(benchmark::State& state) {
    const Bytes& m = module4();
    for (auto _ : state) {
        auto v = validate_in_memory(m);
        if (!v.ok()) state.SkipWithError(v.text.c_str());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(m.size()));
}
BENCHMARK(BM_ValidateInMemory4MiB)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_CheckCode4MiB(benchmark::State& state) {
    const Bytes& m = module4();
    for (auto _ : state) {
        auto r = check_code(m, kPluginLimits);
        if (!r.ok()) state.SkipWithError(r.error().fmt().c_str());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(m.size()));
}
BENCHMARK(BM_CheckCode4MiB)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_BundleReadAndManifest(benchmark::State& state) {
    Bundle b;
    b.manifest = R"({"id": "sticky", "name": "Sticky Notes", "version": "1.0.0", "main": "plugin.wasm",
        "commands": [{"id": "add", "label": "Add", "params": [{"name": "size", "type": "number", "default": 4}]}]})";
    b.code = module4();
    for (int i = 0; i < 32; ++i)
        b.assets.push_back({"asset" + std::to_string(i) + ".png", Bytes(4096, 1)});
    // The bundle is serialised once, outside the timed loop, with 32 assets of 4 KiB (128 KiB
    // together) beside the module.
    const Bytes bytes = b.write();
    for (auto _ : state) {
        // The limit of 32 MiB leaves ample room for a bundle of little more than 4 MiB.
        auto r = Bundle::read(bytes, 32 * 1048576);
        auto m = Manifest::parse(r->manifest);
        benchmark::DoNotOptimize(m);
    }
    // Throughput counts the whole bundle, though the manifest is a tiny part of it.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(bytes.size()));
}
BENCHMARK(BM_BundleReadAndManifest)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
