// The check of a plugin's WebAssembly module before the directory accepts it: bounded size, a valid
// binary, imports only of the application's host functions with their exact signatures, and the exports
// the application calls. The module is read and validated, never instantiated or run.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corvanta/base/result.hpp"
#include "corvanta/store/plugins/manifest.hpp"

namespace corvanta::store::plugins {

// A function the application offers to plugins in the import module "corvanta": `params` i32
// parameters and `results` i32 results.
struct HostFunction {
    std::string_view name;
    std::uint32_t params;
    std::uint32_t results;
};

inline constexpr std::string_view kHostModule = "corvanta";

inline constexpr std::array<HostFunction, 14> kHostFunctions{{
    {"call", 4, 1},
    {"selection", 0, 1},
    {"reply_len", 0, 1},
    {"reply_read", 2, 1},
    {"log", 2, 0},
    {"notify", 2, 0},
    {"set_output", 2, 0},
    {"ui_show", 2, 1},
    {"ui_close", 0, 0},
    {"setting_get", 2, 1},
    {"setting_set", 4, 1},
    {"setting_delete", 2, 0},
    {"widget_render", 2, 1},
    {"save_file", 6, 1},
}};

// The resource limits of a plugin. The server enforces only `max_module_bytes`; the others belong to
// the application's plugin runtime and are carried for it.
struct PluginLimits {
    std::uint64_t fuel = 1000000000;            // instructions per run
    std::uint64_t max_call_depth = 10000;       // nested calls
    std::uint64_t max_memory_bytes = 67108864;  // linear memory
    std::uint64_t max_module_bytes = 16777216;  // the module's size
    std::uint64_t max_output_bytes = 16777216;  // bytes a run may hand back
    std::uint64_t max_host_calls = 1000;        // host calls per run
    std::uint64_t max_log_bytes = 8192;         // bytes logged per run
    std::uint64_t max_setting_bytes = 1048576;  // stored settings
    std::uint32_t max_ui_nodes = 100000;        // nodes of a shown panel
};

inline constexpr PluginLimits kPluginLimits{};

// What went wrong with a plugin. The module check produces `Invalid`, and `Other` when the server
// couldn't check the module at all; the other kinds name failures of running a plugin, which happens
// only in the application.
struct PluginError {
    enum class Kind : std::uint8_t { Invalid, OutOfBudget, OutOfMemory, Crashed, OverLimit, Other };
    Kind kind = Kind::Other;
    std::string detail;

    static PluginError invalid(std::string reason) { return {Kind::Invalid, std::move(reason)}; }
    std::string fmt() const;
    bool operator==(const PluginError&) const = default;
};

// ---------------------------------------------------------------- the module's outline

enum class ValType : std::uint8_t { I32, I64, F32, F64, V128, FuncRef, ExternRef };

struct FuncType {
    std::vector<ValType> params;
    std::vector<ValType> results;
    bool operator==(const FuncType&) const = default;
};

enum class ExternKind : std::uint8_t { Func, Table, Memory, Global };

struct ModuleImport {
    std::string module;
    std::string field;
    ExternKind kind = ExternKind::Func;
    std::uint32_t type_index = 0;  // functions only
};

struct ModuleExport {
    std::string name;
    ExternKind kind = ExternKind::Func;
    std::uint32_t index = 0;
};

// What the check needs of a module: its types, imports, function types and exports.
struct ModuleOutline {
    std::vector<FuncType> types;
    std::vector<ModuleImport> imports;
    std::vector<std::uint32_t> functions;  // type index of each function, imported ones first
    std::vector<ModuleExport> exports;

    const ModuleExport* find_export(std::string_view name) const;
    // The type of a function by its index in the function index space.
    const FuncType* function_type(std::uint32_t index) const;
};

// Reads the module's framing (header, every section's bounds and order) and its type, import,
// function and export sections. Every length is checked against the bytes left; nothing is allocated
// from an announced count alone. The error is a short description of the first fault.
Result<ModuleOutline, std::string> read_outline(std::span<const std::uint8_t> module);

// ---------------------------------------------------------------- validation

// What validating a module found: valid; invalid, with the validator's description of the first
// error; or a fault of the server, when the validation couldn't run to its end (it ran out of time,
// would need more memory than it may take, or couldn't start), which says nothing about the module.
struct ModuleVerdict {
    enum class Kind : std::uint8_t { Valid, Invalid, Fault };
    Kind kind = Kind::Valid;
    std::string text;

    static ModuleVerdict valid() { return {}; }
    static ModuleVerdict invalid(std::string reason) { return {Kind::Invalid, std::move(reason)}; }
    static ModuleVerdict fault(std::string why) { return {Kind::Fault, std::move(why)}; }
    bool ok() const { return kind == Kind::Valid; }
    bool operator==(const ModuleVerdict&) const = default;
};

// The bounds of one validation. A module of at most `PluginLimits::max_module_bytes` (16 MiB) needs
// well under `memory`: the validator's in-memory form takes at most `kBytesPerModuleByte` bytes per
// byte of module (measured on the densest constructs: about 165), so the bound refuses nothing the
// size limit lets through; it holds the check to its share should either limit move. What the
// validation keeps of the module's function signatures (a copy for every function, which a few bytes
// can make gigabytes) is counted before it is kept and held to the same bytes per byte of module.
struct ValidatorLimits {
    static constexpr std::uint64_t kBytesPerModuleByte = 256;
    std::chrono::milliseconds time{60000};
    std::uint64_t memory = std::uint64_t{4} << 30;
};

// Full validation of a module (every function body type-checked) by the WebAssembly library, read and
// validated with the features and options of the system's `wasm-validate` program, so the same
// modules pass and fail with the same descriptions. The module is never run. A valid module is
// validated as it is read, keeping only the validator's tables (nearly nothing on ordinary code; about
// 40 bytes per byte of module on nothing but nested blocks); any other is decided and described by its
// in-memory form. Validates on the calling thread with no time limit: blocking. Counts in
// `validation_runs`.
ModuleVerdict validate_module(std::span<const std::uint8_t> module,
                              std::uint64_t memory_limit = ValidatorLimits{}.memory);

// The two roads `validate_module` takes, for comparing them. `validate_streaming` validates the module as
// it reads it, keeping nothing of it but the validator's tables; it says valid only of a module it has
// taken through the validator whole, and otherwise invalid, with the first error it met (not necessarily
// the description the program would give); a fault when the validator's tables would outgrow the
// validation's budget (`kBytesPerModuleByte` per byte of module, at most `memory_limit`).
// `validate_in_memory` builds the module's in-memory form (some 80 bytes per byte of module) and
// validates that, as the program does, but refuses without building it a module the library's reading
// can't survive: `validate_module` takes its verdict and description for every module the streaming
// road doesn't accept.
ModuleVerdict validate_streaming(std::span<const std::uint8_t> module,
                                 std::uint64_t memory_limit = ValidatorLimits{}.memory);
ModuleVerdict validate_in_memory(std::span<const std::uint8_t> module,
                                 std::uint64_t memory_limit = ValidatorLimits{}.memory);

// How many validations `validate_module` has run in this process.
std::uint64_t validation_runs();

// A validation made within a larger check (a bundle's, made ahead): the module's bytes when the caller
// holds them shared (the validation's thread then shares them rather than taking a copy), and the verdict
// the validation gave, once it has.
struct ValidationNote {
    std::shared_ptr<const std::vector<std::uint8_t>> module;
    std::optional<ModuleVerdict> verdict;
};

// The validator the module check uses. `validate` blocks until the validation ends or its time is up:
// it runs on a thread of its own, one validation at a time in the whole process (so at most one
// module's in-memory form exists at once); when the time is up the caller gets a fault while the
// overrun ends unobserved in the background, still holding the one place. The verdicts of the last
// modules validated are remembered (by their SHA-256; faults are not): the same module is not
// validated again. Given `note`, the verdict is kept there too.
class Validator {
  public:
    explicit Validator(ValidatorLimits limits = {}) : limits_(limits) {}

    ModuleVerdict validate(std::span<const std::uint8_t> module, ValidationNote* note = nullptr) const;
    const ValidatorLimits& limits() const { return limits_; }

  private:
    ValidatorLimits limits_;
};

// ---------------------------------------------------------------- checking ahead

// A module's verdict, reached ahead of the check that needs it.
struct CheckedAhead {
    std::shared_ptr<const std::vector<std::uint8_t>> module;
    ModuleVerdict verdict;
};

// The directory's acceptance check of a bundle (its reading, then `Bundle::check`), made ahead: the
// outcome, and the module's validation when the check got that far.
struct BundleCheck {
    Result<Manifest, std::string> outcome;
    std::optional<CheckedAhead> module;
    std::string sha256;  // of the whole bundle, as `sha256_hex` gives it
};

// Makes ahead the check that publishing this bundle needs: reads the bundle and runs the directory's
// acceptance check on it, which validates the module only if it gets that far. Blocking (seconds for a
// large module): for a worker thread. (The directory refuses a bundle over its size limit before
// reading it, so the reading here has no limit of its own.)
BundleCheck check_bundle_ahead(std::span<const std::uint8_t> bundle,
                               const Validator& validator = Validator());

// Reads a bundle of at most `limit` bytes and runs the directory's acceptance check on it; or, given
// `ahead`, the check made ahead for these bytes, gives its outcome.
Result<Manifest, std::string> read_and_check(std::span<const std::uint8_t> bundle, std::uint64_t limit,
                                             const Validator& validator, const BundleCheck* ahead = nullptr);
// The bundle's SHA-256 as `sha256_hex` gives it, taken from `ahead`, the check made ahead for these
// bytes, when there is one.
std::string bundle_digest(std::span<const std::uint8_t> bundle, const BundleCheck* ahead = nullptr);

// True when an export is not a function or its type is anything other than exactly (i32) -> i32.
bool check_entry_type(const ModuleOutline& outline, const ModuleExport& exp);

// The whole module check: size, magic, read and validate, imports, exports. A validation that couldn't
// run gives a `PluginError::Kind::Other` whose text says the server couldn't keep the plugin. Given
// `note`, the validation's verdict is kept there when the check gets that far.
Result<void, PluginError> check_code(std::span<const std::uint8_t> module, const PluginLimits& limits,
                                     const Validator& validator = Validator(),
                                     ValidationNote* note = nullptr);

}  // namespace corvanta::store::plugins
