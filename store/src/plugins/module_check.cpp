/*
 * Decides whether the bytes of a plugin may be kept and run, and turns a refusal into a message
 * for the user. check_code is the way in: it reads a light outline of types, imports, functions
 * and exports, has the module validated, then holds the outline against the host functions and the
 * entry point a plugin needs. Validation goes through a cache of verdicts keyed by SHA-256, then
 * to a single thread where a streaming pass comes first and a costlier in-memory pass decides what
 * the first refuses. A verdict is valid, invalid or a fault, where a fault means the check itself
 * couldn't be carried out and is not cached. A bundle can be checked ahead, and its outcome,
 * verdict and digest reused later.
 */
#include "corvanta/store/plugins/module_check.hpp"

#include <wabt/binary-reader-ir.h>
#include <wabt/binary-reader.h>
#include <wabt/cast.h>
#include <wabt/error-formatter.h>
#include <wabt/feature.h>
#include <wabt/ir.h>
#include <wabt/validator.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <exception>
#include <limits>
#include <mutex>
#include <set>
#include <utility>

#include "corvanta/base/channel.hpp"
#include "corvanta/base/hash.hpp"
#include "corvanta/base/utf8.hpp"
#include "corvanta/base/worker_pool.hpp"
#include "corvanta/store/plugins/bundle.hpp"
#include "module_check_internal.hpp"

namespace corvanta::store::plugins {

std::string PluginError::fmt() const {
    // The switch has no default, so a compiler that warns about unhandled enumerators can point
    // here when a Kind is added. The return after it covers a value outside the enumerators.
    switch (kind) {
        case Kind::Invalid:
            return "not a valid plugin module: " + detail;
        case Kind::OutOfBudget:
            return "the plugin ran out of its instruction budget (an endless loop?)";
        case Kind::OutOfMemory:
            return "the plugin used more than its memory limit";
        case Kind::Crashed:
            return "the plugin crashed: " + detail;
        case Kind::OverLimit:
            return "the plugin went over a limit: " + detail;
        case Kind::Other:
            return detail;
    }
    return detail;
}

// The pointer leads into `exports`, so it holds only while the outline lives and that vector is
// unchanged. At most one entry can match in an outline from read_outline, since export_section
// refuses duplicate names.
const ModuleExport* ModuleOutline::find_export(std::string_view name) const {
    for (const auto& e : exports)
        if (e.name == name) return &e;
    return nullptr;
}

// Takes two steps: the function index gives a type index, and that gives the signature. With
// functions = {2, 0}, index 1 leads to types[0]. Either step out of range gives null.
const FuncType* ModuleOutline::function_type(std::uint32_t index) const {
    if (index >= functions.size()) return nullptr;
    std::uint32_t t = functions[index];
    return t < types.size() ? &types[t] : nullptr;
}

// ---------------------------------------------------------------- reading the outline

namespace {

// Sections in the order a module must give them (custom sections may stand anywhere).
constexpr std::uint8_t kSectionOrder[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 12, 10, 11};

// The rank is the position in kSectionOrder, not the id: section 12 has rank 9 and section 10 has
// rank 10, so 12 must come before 10. An id missing from the table gives -1. The sizeof counts
// entries only because each is one byte.
int section_rank(std::uint8_t id) {
    for (int i = 0; i < static_cast<int>(sizeof kSectionOrder); ++i)
        if (kSectionOrder[i] == id) return i;
    return -1;
}

// A bounds-checked reader over bytes it doesn't own, which must outlive it. `pos_` never passes
// `n_`, so left() can't wrap below zero. `base_` is where these bytes start in the module, which
// lets a cursor over one section still report offsets in the whole module.
class Cursor {
  public:
    Cursor(const std::uint8_t* p, std::size_t n, std::size_t base) : p_(p), n_(n), base_(base) {}

    std::size_t left() const { return n_ - pos_; }
    bool done() const { return pos_ == n_; }
    std::size_t offset() const { return base_ + pos_; }

    Result<std::uint8_t, std::string> byte(std::string_view what) {
        if (pos_ >= n_) return Err{cut(what)};
        return p_[pos_++];
    }
    // Reads an unsigned LEB128 number: seven bits per byte, lowest first, with the top bit set
    // while more follow. The bytes 0x80 0x01 give 0 + (1 << 7) = 128. Padded forms such as 0x80
    // 0x00 for zero are accepted.
    Result<std::uint32_t, std::string> u32(std::string_view what) {
        std::uint32_t v = 0;
        for (int i = 0; i < 5; ++i) {
            if (pos_ >= n_) return Err{cut(what)};
            std::uint8_t b = p_[pos_++];
            // Four bytes have given 28 bits, so the fifth may add only four more. Its upper bits
            // must be clear, the continuation bit among them, which means the fifth byte either
            // ends the number or is refused here.
            if (i == 4 && (b & 0xF0) != 0) return Err{at("invalid LEB128 number: " + std::string(what))};
            v |= static_cast<std::uint32_t>(b & 0x7F) << (7 * i);
            if ((b & 0x80) == 0) return v;
        }
        return Err{at("invalid LEB128 number: " + std::string(what))};
    }
    // A count of items that each take at least `min_bytes` bytes: refused when it can't fit.
    Result<std::uint32_t, std::string> count(std::string_view what, std::size_t min_bytes = 1) {
        std::uint32_t n = CV_TRY(u32(what));
        // Callers reserve memory for `n` items, so the count is held to what the remaining bytes
        // could hold. With 11 bytes left and 3 per item, a count of 4 needs 12 and is refused. The
        // product is taken in 64 bits because a 32-bit one could wrap and pass.
        if (static_cast<std::uint64_t>(n) * min_bytes > left())
            return Err{at(std::string(what) + " is too large")};
        return n;
    }
    // Returns a view into the module and not a copy. The length is compared with left() instead of
    // being added to `pos_`, so a huge length can't overflow the test.
    Result<std::span<const std::uint8_t>, std::string> take(std::size_t len, std::string_view what) {
        if (len > left()) return Err{cut(what)};
        std::span<const std::uint8_t> s(p_ + pos_, len);
        pos_ += len;
        return s;
    }
    // Copies the text out, so an outline stays usable after the module's bytes are gone. Checking
    // the encoding here also keeps invalid UTF-8 out of the error messages that quote these names.
    Result<std::string, std::string> name(std::string_view what) {
        std::uint32_t len = CV_TRY(u32(what));
        auto bytes = CV_TRY(take(len, what));
        std::string_view s(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        if (!utf8::is_valid(s)) return Err{at("invalid utf-8 encoding: " + std::string(what))};
        return std::string(s);
    }
    // The offset is the current position, which for a byte just read and refused is the one after
    // it.
    std::string at(std::string message) const {
        return message + " (at byte " + std::to_string(offset()) + ")";
    }

  private:
    std::string cut(std::string_view what) const {
        return at("unexpected end of module: " + std::string(what));
    }

    const std::uint8_t* p_;
    std::size_t n_;
    std::size_t pos_ = 0;
    std::size_t base_;
};

Result<ValType, std::string> val_type(Cursor& c) {
    std::uint8_t b = CV_TRY(c.byte("value type"));
    switch (b) {
        case 0x7F:
            return ValType::I32;
        case 0x7E:
            return ValType::I64;
        case 0x7D:
            return ValType::F32;
        case 0x7C:
            return ValType::F64;
        case 0x7B:
            return ValType::V128;
        case 0x70:
            return ValType::FuncRef;
        case 0x6F:
            return ValType::ExternRef;
        default:
            return Err{c.at("invalid value type")};
    }
}

// Flags 0 means a minimum alone, 1 a minimum and a maximum; equal values are allowed. Other flags,
// such as those for shared or 64-bit memories, are refused. Only imported tables and memories pass
// through here, as sections 4 and 5 are left to the validator.
Result<void, std::string> limits(Cursor& c) {
    std::uint8_t flags = CV_TRY(c.byte("limits"));
    if (flags > 1) return Err{c.at("invalid limits flags")};
    std::uint32_t min = CV_TRY(c.u32("limits minimum"));
    if (flags == 1) {
        std::uint32_t max = CV_TRY(c.u32("limits maximum"));
        if (max < min) return Err{c.at("limits maximum is below the minimum")};
    }
    return {};
}

// Accepts the same two codes that val_type maps to FuncRef and ExternRef. The choice isn't
// recorded, since the outline keeps only the kind of an imported table.
Result<void, std::string> ref_type(Cursor& c) {
    std::uint8_t b = CV_TRY(c.byte("reference type"));
    if (b != 0x70 && b != 0x6F) return Err{c.at("invalid table element type")};
    return {};
}

Result<void, std::string> type_section(Cursor& c, ModuleOutline& m) {
    // The smallest type takes three bytes: the form, a parameter count of zero and a result count
    // of zero.
    std::uint32_t n = CV_TRY(c.count("type count", 3));
    m.types.reserve(n);
    for (std::uint32_t i = 0; i < n; ++i) {
        if (CV_TRY(c.byte("type form")) != 0x60) return Err{c.at("unexpected type form")};
        FuncType t;
        std::uint32_t np = CV_TRY(c.count("parameter count"));
        t.params.reserve(np);
        for (std::uint32_t k = 0; k < np; ++k)
            t.params.push_back(CV_TRY(val_type(c)));
        std::uint32_t nr = CV_TRY(c.count("result count"));
        t.results.reserve(nr);
        for (std::uint32_t k = 0; k < nr; ++k)
            t.results.push_back(CV_TRY(val_type(c)));
        m.types.push_back(std::move(t));
    }
    return {};
}

Result<void, std::string> import_section(Cursor& c, ModuleOutline& m) {
    // The smallest import takes four bytes: two empty names of one length byte each, the kind, and
    // at least one byte of description.
    std::uint32_t n = CV_TRY(c.count("import count", 4));
    m.imports.reserve(n);
    for (std::uint32_t i = 0; i < n; ++i) {
        ModuleImport imp;
        imp.module = CV_TRY(c.name("import module name"));
        imp.field = CV_TRY(c.name("import field name"));
        std::uint8_t kind = CV_TRY(c.byte("import kind"));
        switch (kind) {
            case 0x00:
                imp.kind = ExternKind::Func;
                imp.type_index = CV_TRY(c.u32("import signature index"));
                // Types come before imports in the section order, so `m.types` is complete by now.
                // A module without a type section has none, and any index is refused. check_code
                // later indexes `types` with this value unchecked and relies on this test.
                if (imp.type_index >= m.types.size()) return Err{c.at("invalid import signature index")};
                // Imported functions take the first function indices, before the module's own.
                // With two imported functions, the first one the module defines has index 2.
                m.functions.push_back(imp.type_index);
                break;
            case 0x01:
                imp.kind = ExternKind::Table;
                CV_CHECK(ref_type(c));
                CV_CHECK(limits(c));
                break;
            case 0x02:
                imp.kind = ExternKind::Memory;
                CV_CHECK(limits(c));
                break;
            case 0x03: {
                imp.kind = ExternKind::Global;
                (void)CV_TRY(val_type(c));
                std::uint8_t mut = CV_TRY(c.byte("global mutability"));
                if (mut > 1) return Err{c.at("global mutability must be 0 or 1")};
                break;
            }
            default:
                return Err{c.at("malformed import kind")};
        }
        m.imports.push_back(std::move(imp));
    }
    return {};
}

Result<void, std::string> function_section(Cursor& c, ModuleOutline& m) {
    std::uint32_t n = CV_TRY(c.count("function count"));
    // Adds to the entries the import section may already have put here, which is why the reserve
    // counts them in.
    m.functions.reserve(m.functions.size() + n);
    for (std::uint32_t i = 0; i < n; ++i) {
        std::uint32_t t = CV_TRY(c.u32("function signature index"));
        if (t >= m.types.size()) return Err{c.at("invalid function signature index")};
        m.functions.push_back(t);
    }
    return {};
}

Result<void, std::string> export_section(Cursor& c, ModuleOutline& m) {
    // The smallest export takes three bytes: an empty name's length, the kind and a one-byte
    // index.
    std::uint32_t n = CV_TRY(c.count("export count", 3));
    m.exports.reserve(n);
    std::set<std::string> names;
    for (std::uint32_t i = 0; i < n; ++i) {
        ModuleExport e;
        e.name = CV_TRY(c.name("export name"));
        std::uint8_t kind = CV_TRY(c.byte("export kind"));
        if (kind > 3) return Err{c.at("invalid export external kind")};
        // The cast relies on ExternKind numbering its members as the binary format does, 0 to 3
        // for function, table, memory and global. Reordering the enum would break exports without
        // an error, while import_section maps each code by name.
        e.kind = static_cast<ExternKind>(kind);
        e.index = CV_TRY(c.u32("export item index"));
        // Both sections that fill `functions` come before the exports, so the list is complete.
        // Indices of tables, memories and globals aren't checked here, because the outline doesn't
        // count those items; that falls to the validator.
        if (e.kind == ExternKind::Func && e.index >= m.functions.size())
            return Err{c.at("invalid export function index")};
        if (!names.insert(e.name).second) return Err{c.at("duplicate export \"" + e.name + "\"")};
        m.exports.push_back(std::move(e));
    }
    return {};
}

}  // namespace

// Walks the sections once and parses just types, imports, functions and exports. Success means the
// outline is consistent, not that the module is valid: function bodies, for one, are not looked
// at.
Result<ModuleOutline, std::string> read_outline(std::span<const std::uint8_t> module) {
    Cursor c(module.data(), module.size(), 0);
    auto magic = CV_TRY(c.take(4, "magic"));
    if (!(magic[0] == 0x00 && magic[1] == 0x61 && magic[2] == 0x73 && magic[3] == 0x6D))
        return Err{std::string("bad magic value")};
    auto version = CV_TRY(c.take(4, "version"));
    if (!(version[0] == 1 && version[1] == 0 && version[2] == 0 && version[3] == 0))
        return Err{std::string("bad wasm file version")};

    ModuleOutline m;
    int last_rank = -1;
    while (!c.done()) {
        std::uint8_t id = CV_TRY(c.byte("section code"));
        std::uint32_t size = CV_TRY(c.u32("section size"));
        if (size > c.left()) return Err{c.at("invalid section size: extends past end")};
        std::size_t start = c.offset();
        // Taking the body moves the outer cursor to the next section at once, so a body left
        // partly or wholly unread doesn't disturb the walk. The section's own cursor also can't
        // read past the section's declared size.
        auto body = CV_TRY(c.take(size, "section"));
        Cursor s(body.data(), body.size(), start);
        // Custom sections are exempt from the order check and leave `last_rank` alone. Only their
        // name is read; the rest may hold anything.
        if (id == 0) {
            (void)CV_TRY(s.name("custom section name"));
            continue;
        }
        int rank = section_rank(id);
        if (rank < 0) return Err{s.at("invalid section code: " + std::to_string(id))};
        // Less than or equal refuses a repeated section as well as one out of order. That keeps a
        // second type or function section from adding to lists whose indices were already checked.
        if (rank <= last_rank) return Err{s.at("section " + std::to_string(id) + " out of order")};
        last_rank = rank;
        switch (id) {
            case 1:
                CV_CHECK(type_section(s, m));
                break;
            case 2:
                CV_CHECK(import_section(s, m));
                break;
            case 3:
                CV_CHECK(function_section(s, m));
                break;
            case 7:
                CV_CHECK(export_section(s, m));
                break;
            // The continue belongs to the while loop, so it also skips the test for leftover bytes
            // below, which would fail for a section that wasn't read.
            default:
                continue;  // read and validated as a whole by the validator
        }
        if (!s.done()) return Err{s.at("unfinished section (expected end)")};
    }
    return m;
}

// Returns true when the export does not fit as the entry point: when it isn't a function, has no
// known signature, or has one other than (i32) -> i32. False is the good answer, and check_code
// refuses the plugin on true.
bool check_entry_type(const ModuleOutline& outline, const ModuleExport& exp) {
    if (exp.kind != ExternKind::Func) return true;
    const FuncType* t = outline.function_type(exp.index);
    if (t == nullptr) return true;
    return !(t->params == std::vector<ValType>{ValType::I32} &&
             t->results == std::vector<ValType>{ValType::I32});
}

// ---------------------------------------------------------------- validating

namespace {

// The name the validator gives the module in its error lines.
constexpr const char* kModuleName = "module.wasm";

std::atomic<std::uint64_t> g_runs{0};

}  // namespace

// Uses MiB only when the amount is a whole number of them: 67108864 gives "64 MiB", while 1500000
// stays "1500000 bytes".
std::string describe_amount(std::uint64_t bytes) {
    if (bytes >= 1048576 && bytes % 1048576 == 0) return std::to_string(bytes / 1048576) + " MiB";
    return std::to_string(bytes) + " bytes";
}

// Read as it was read from the `wasm-validate` program's output.
std::string first_error(std::string_view out) {
    std::size_t start = 0;
    while (start < out.size()) {
        std::size_t end = out.find('\n', start);
        if (end == std::string_view::npos) end = out.size();
        std::string_view line = out.substr(start, end - start);
        // The text before the marker, such as a file name and offset, is dropped:
        // "module.wasm:000000a: error: bad thing" gives "bad thing". The 7 below is the length of
        // the marker. A line without it, or with nothing after it, is passed over for the next
        // one.
        std::size_t at = line.find("error: ");
        if (at != std::string_view::npos) {
            std::string_view msg = line.substr(at + 7);
            while (!msg.empty() && (msg.back() == '\r' || msg.back() == ' '))
                msg.remove_suffix(1);
            if (!msg.empty()) return utf8::lossy(msg);
        }
        start = end + 1;
    }
    return "the WebAssembly validator refused it";
}

namespace {

// Takes the module's nested instruction lists apart one level at a time. The library frees a block
// inside a block by recursion, so a module of a million nested blocks (3 MB) would end the process on
// a thread's stack; taken apart first, every list frees flat.
void take_apart(wabt::Module& module) {
    std::vector<wabt::ExprList> pending;
    for (wabt::Func* f : module.funcs)
        pending.push_back(std::move(f->exprs));
    for (wabt::Global* g : module.globals)
        pending.push_back(std::move(g->init_expr));
    for (wabt::ElemSegment* e : module.elem_segments) {
        pending.push_back(std::move(e->offset));
        for (auto& list : e->elem_exprs)
            pending.push_back(std::move(list));
    }
    for (wabt::DataSegment* d : module.data_segments)
        pending.push_back(std::move(d->offset));
    while (!pending.empty()) {
        // The list is moved out before the pop and the pushes below, since a push may reallocate
        // `pending`. It is freed at the end of this round, when the inner lists of the blocks
        // handled below have been moved into `pending`. Depth therefore costs entries on the heap
        // and not stack frames.
        wabt::ExprList list = std::move(pending.back());
        pending.pop_back();
        for (wabt::Expr& e : list) {
            switch (e.type()) {
                case wabt::ExprType::Block:
                    pending.push_back(std::move(wabt::cast<wabt::BlockExpr>(&e)->block.exprs));
                    break;
                case wabt::ExprType::Loop:
                    pending.push_back(std::move(wabt::cast<wabt::LoopExpr>(&e)->block.exprs));
                    break;
                case wabt::ExprType::If: {
                    auto* i = wabt::cast<wabt::IfExpr>(&e);
                    pending.push_back(std::move(i->true_.exprs));
                    pending.push_back(std::move(i->false_));
                    break;
                }
                case wabt::ExprType::Try: {
                    auto* t = wabt::cast<wabt::TryExpr>(&e);
                    pending.push_back(std::move(t->block.exprs));
                    for (auto& c : t->catches)
                        pending.push_back(std::move(c.exprs));
                    break;
                }
                default:
                    break;
            }
        }
    }
}

}  // namespace

ModuleVerdict validate_module(std::span<const std::uint8_t> module, std::uint64_t memory_limit) {
    // Divides the limit instead of multiplying the size, so the test can't overflow. If each
    // module byte were reckoned at 100 bytes, a limit of 1000 would admit modules of up to 10
    // bytes. The answer is a fault, because nothing was learned about the module.
    if (module.size() > memory_limit / ValidatorLimits::kBytesPerModuleByte)
        return ModuleVerdict::fault("checking it would take more than " + describe_amount(memory_limit) +
                                    " of memory");
    g_runs.fetch_add(1, std::memory_order_relaxed);
    // Read and validated as it streams by first: a valid module never needs more than the validator's
    // tables. Anything else is decided, and described, by the validation of the module's in-memory
    // form, as the system's program decides it.
    ModuleVerdict streamed = validate_streaming(module, memory_limit);
    // Valid and Fault are final here. Only Invalid goes on to the second pass, whose verdict and
    // wording then count.
    if (streamed.kind != ModuleVerdict::Kind::Invalid) return streamed;
    return validate_in_memory(module, memory_limit);
}

ModuleVerdict validate_in_memory(std::span<const std::uint8_t> module, std::uint64_t memory_limit) {
    // Repeated from validate_module because this function can also be called directly.
    if (module.size() > memory_limit / ValidatorLimits::kBytesPerModuleByte)
        return ModuleVerdict::fault("checking it would take more than " + describe_amount(memory_limit) +
                                    " of memory");
    // Read through first, for what the in-memory form can't be built for. It copies every function's
    // signature twice (its own and the validator's): held to the budget.
    const ScanFindings scan = scan_module(module);
    const std::uint64_t budget = validation_budget(module.size(), memory_limit);
    // Half the budget, because of the two copies: with a budget of 100 MiB, signatures of 51 MiB
    // would need 102 and are refused.
    if (scan.signature_bytes > budget / 2)
        return ModuleVerdict::fault("checking it would take more than " + describe_amount(budget) +
                                    " of memory");
    // A block opened in an initializer (never valid there) breaks the in-memory reading of what follows.
    // The reading's first error, as the in-memory reading would stop at it; else the validator's, met
    // as the module streams by.
    if (scan.open_initializer) {
        if (!scan.reading_error.empty()) return ModuleVerdict::invalid(scan.reading_error);
        ModuleVerdict streamed = validate_streaming(module, memory_limit);
        // Such a module is refused even if the streaming pass accepts it, with a general message
        // as there is no error to quote.
        if (streamed.kind == ModuleVerdict::Kind::Valid)
            return ModuleVerdict::invalid("the WebAssembly validator refused it");
        return streamed;
    }
    // The program's configuration: the library's default features, the name section read, the first
    // error ending the reading, a broken custom section an error; then the whole module validated.
    const wabt::Features features;
    const wabt::ReadBinaryOptions options(features, nullptr, true, true, true);
    wabt::Errors errors;
    wabt::Module ir;
    wabt::Result result =
        wabt::ReadBinaryIr(kModuleName, module.data(), module.size(), options, &errors, &ir);
    // Only a module read to the end is validated. Both steps write to `errors`, so the message
    // below comes from whichever failed.
    if (wabt::Succeeded(result)) result = wabt::ValidateModule(&ir, &errors, wabt::ValidateOptions(features));
    // Runs after a failed reading too, since a module read halfway can already hold deeply nested
    // blocks.
    take_apart(ir);
    if (wabt::Succeeded(result)) return ModuleVerdict::valid();
    return ModuleVerdict::invalid(
        first_error(wabt::FormatErrorsToString(errors, wabt::Location::Type::Binary)));
}

// Counts the calls of validate_module that got past its size check. A verdict answered from the
// cache adds nothing, nor does a direct call of validate_in_memory.
std::uint64_t validation_runs() {
    return g_runs.load(std::memory_order_relaxed);
}

namespace {

// The one thread for validations in the process ("plugin-validate"): one validation at a time. Never
// destroyed: an overrun validation may still run while the process ends.
WorkerPool& validation_thread() {
    static auto* pool = new WorkerPool({.name = "plugin-validate", .background = false});
    return *pool;
}

// Validations handed to the thread and not yet ended.
std::atomic<std::uint64_t> g_validations{0};

// Validates on the validation thread a copy of `module`, or `shared` when the caller has one of these
// bytes already; the verdict comes back on a one-shot channel. A validation handed to an idle thread
// runs (and may overrun its caller's time); waiting behind another one counts against the time limit,
// and one whose caller stopped waiting before it could start doesn't run.
ModuleVerdict run_bounded(std::span<const std::uint8_t> module,
                          std::shared_ptr<const std::vector<std::uint8_t>> shared,
                          const ValidatorLimits& limits) {
    // Set before the copy and the hand-over, so both count against the caller's time.
    const auto deadline = std::chrono::steady_clock::now() + limits.time;
    const std::string too_long =
        "the check took longer than " + std::to_string(limits.time.count() / 1000) + " s";
    auto abandoned = std::make_shared<std::atomic<bool>>(false);
    auto [tx, rx] = oneshot_channel<ModuleVerdict>();
    try {
        // The job may outlive this call when the caller stops waiting, so it needs bytes it owns
        // or shares; the caller's span might be gone by then.
        if (!shared) shared = std::make_shared<const std::vector<std::uint8_t>>(module.begin(), module.end());
    } catch (const std::exception& e) {
        return ModuleVerdict::fault(std::string("the check couldn't start: ") + e.what());
    }
    // fetch_add returns the count before this one, so 0 means that nothing was running or waiting.
    // Each increment is matched by one decrement: in the job, or below when the job can't be
    // submitted.
    const bool thread_idle = g_validations.fetch_add(1) == 0;
    Job job([bytes = std::move(shared), memory = limits.memory, abandoned, thread_idle,
             tx = std::move(tx)]() mutable {
        // The place is given back before the verdict goes out, so that a caller's next validation finds
        // the thread idle (else it could count as waiting behind this one and be dropped at its deadline).
        struct Ended {
            // Makes giving back happen once, whether by the explicit call before the verdict is
            // sent or by the destructor on the early return.
            bool given_back = false;
            void give_back() {
                if (!std::exchange(given_back, true)) g_validations.fetch_sub(1);
            }
            ~Ended() { give_back(); }
        } ended;
        // Say the limit is 10 s and a first check runs for 30 s. Its caller leaves with a fault at
        // 10 s, but the check goes on. A second caller arriving at 12 s leaves at 22 s and marks
        // its job abandoned, so at 30 s that job ends here without doing any work.
        if (!thread_idle && abandoned->load()) return;
        ModuleVerdict verdict;
        // An exception, such as one from a failed allocation, becomes a fault for the waiting
        // caller instead of leaving the job.
        try {
            verdict = validate_module(*bytes, memory);
        } catch (const std::exception& e) {
            verdict = ModuleVerdict::fault(std::string("the check failed: ") + e.what());
        } catch (...) {
            verdict = ModuleVerdict::fault("the check failed");
        }
        // A module decided by its in-memory form (some 80 bytes per byte of module) leaves it freed in
        // small pieces the allocator keeps for the next validation. Not trimmed: trimming every arena held
        // the hub's relays up by tens of milliseconds.
        bytes.reset();
        ended.give_back();
        (void)tx.send(std::move(verdict));
    });
    if (!validation_thread().submit(job)) {
        // The job's body never ran, so its own give-back didn't either. Without this line the
        // count would stay above zero and the thread would never look idle again.
        g_validations.fetch_sub(1);
        return ModuleVerdict::fault("the check couldn't start: no thread could be started");
    }
    auto verdict = rx.recv_until(deadline);
    if (!verdict.ok()) {
        // Stops a job that is still waiting behind another one. One that is already validating
        // doesn't look at the flag again and runs to its end, its verdict unused.
        abandoned->store(true);
        return ModuleVerdict::fault(too_long);
    }
    return std::move(verdict).value();
}

// Verdicts of the last modules validated, newest last.
constexpr std::size_t kRememberedModules = 32;
// Guards `g_known`. It is held for the lookup or the insertion only and never during a validation,
// so a slow module doesn't block cached answers for others.
std::mutex g_known_mutex;
// Shared by all validators in the process and keyed by the module's bytes alone, without the
// limits in force. That works because faults, which depend on time and memory, are kept out by
// Validator::validate.
std::deque<std::pair<hash::Sha256Digest, ModuleVerdict>> g_known;

// Returns a copy, since the entry may be dropped by another thread as soon as the lock is
// released.
std::optional<ModuleVerdict> known(const hash::Sha256Digest& digest) {
    const std::lock_guard lock(g_known_mutex);
    for (const auto& [d, v] : g_known)
        if (d == digest) return v;
    return std::nullopt;
}

void remember(const hash::Sha256Digest& digest, const ModuleVerdict& verdict) {
    const std::lock_guard lock(g_known_mutex);
    // Two threads can miss the same module at once and both validate it; the second to finish
    // finds the entry here and leaves it. Lookups don't move entries, so the oldest insertion goes
    // first: a 33rd distinct module pushes out the first.
    for (const auto& entry : g_known)
        if (entry.first == digest) return;
    g_known.emplace_back(digest, verdict);
    if (g_known.size() > kRememberedModules) g_known.pop_front();
}

}  // namespace

ModuleVerdict Validator::validate(std::span<const std::uint8_t> module, ValidationNote* note) const {
    // The caller's shared bytes, when they are these.
    std::shared_ptr<const std::vector<std::uint8_t>> shared;
    // Compares address and size, not contents: the note must own the very storage that `module`
    // views. Then run_bounded can share it instead of copying the module.
    if (note != nullptr && note->module && note->module->data() == module.data() &&
        note->module->size() == module.size())
        shared = note->module;
    const hash::Sha256Digest digest = hash::sha256(module);
    std::optional<ModuleVerdict> verdict = known(digest);
    if (!verdict) {
        verdict = run_bounded(module, std::move(shared), limits_);
        // A fault may come from a busy thread or a shortage of memory, so remembering it would
        // keep refusing a module that could pass on the next try.
        if (verdict->kind != ModuleVerdict::Kind::Fault) remember(digest, *verdict);
    }
    // Set for cached and fresh verdicts alike. check_bundle_ahead tells from it whether the
    // validation was reached at all.
    if (note != nullptr) note->verdict = *verdict;
    return std::move(*verdict);
}

BundleCheck check_bundle_ahead(std::span<const std::uint8_t> bundle, const Validator& validator) {
    // No size limit applies here; read_and_check compares the bundle with its own limit before it
    // uses the outcome.
    auto read = Bundle::read(bundle, std::numeric_limits<std::uint64_t>::max());
    if (!read.ok()) return BundleCheck{Err{std::move(read).error()}, std::nullopt, sha256_hex(bundle)};
    // The module is validated, and kept with its verdict, in the bundle read here: never copied.
    const auto owner = std::make_shared<const Bundle>(std::move(read).value());
    // This shared pointer points at the code but shares ownership of the whole bundle, so whoever
    // keeps the module also keeps the rest of the bundle in memory.
    ValidationNote note{std::shared_ptr<const std::vector<std::uint8_t>>(owner, &owner->code), std::nullopt};
    auto outcome = owner->check(validator, &note);
    std::optional<CheckedAhead> module;
    // The verdict is missing when the check ended before the validator was asked, for instance on
    // a module that is too large. The result then carries the outcome and digest without a module.
    if (note.verdict) module = CheckedAhead{std::move(note.module), std::move(*note.verdict)};
    return BundleCheck{std::move(outcome), std::move(module), sha256_hex(bundle)};
}

// `ahead` must have been made from these same bytes, as nothing here compares them. Without it, or
// with a bundle over the limit, the bundle is read and checked from the start.
Result<Manifest, std::string> read_and_check(std::span<const std::uint8_t> bundle, std::uint64_t limit,
                                             const Validator& validator, const BundleCheck* ahead) {
    // Checked ahead: the bundle read the same (a bundle over the limit never gets here with one).
    if (ahead != nullptr && bundle.size() <= limit) return ahead->outcome;
    Bundle b = CV_TRY(Bundle::read(bundle, limit));
    return b.check(validator);
}

std::string bundle_digest(std::span<const std::uint8_t> bundle, const BundleCheck* ahead) {
    // As in read_and_check, `ahead` must belong to this bundle. An empty stored digest counts as
    // none, and the digest is then computed.
    if (ahead != nullptr && !ahead->sha256.empty()) return ahead->sha256;
    return sha256_hex(bundle);
}

// ---------------------------------------------------------------- the check

Result<void, PluginError> check_code(std::span<const std::uint8_t> module, const PluginLimits& limits,
                                     const Validator& validator, ValidationNote* note) {
    // The tests run from cheap to costly: size, magic, outline, and only then the validator. A
    // refusal in the first three leaves the note's verdict unset.
    if (module.size() > limits.max_module_bytes)
        return Err{
            PluginError::invalid("larger than " + std::to_string(limits.max_module_bytes / 1048576) + " MB")};
    // The size test must come first, since it keeps the four reads after it within the span.
    if (module.size() < 4 ||
        !(module[0] == 0x00 && module[1] == 0x61 && module[2] == 0x73 && module[3] == 0x6D))
        return Err{PluginError::invalid("not a WebAssembly binary")};
    auto outline = read_outline(module);
    if (!outline.ok()) return Err{PluginError::invalid(std::move(outline).error())};
    ModuleVerdict verdict = validator.validate(module, note);
    if (verdict.kind == ModuleVerdict::Kind::Invalid)
        return Err{PluginError::invalid(std::move(verdict.text))};
    // A fault isn't blamed on the plugin: it gets Kind::Other and a text that says the server
    // couldn't do the check.
    if (verdict.kind == ModuleVerdict::Kind::Fault)
        return Err{PluginError{
            PluginError::Kind::Other,
            "couldn't keep the plugin: the server couldn't check its module (" + verdict.text + ")"}};
    const ModuleOutline& m = *outline;

    for (const auto& imp : m.imports) {
        const HostFunction* row = nullptr;
        if (imp.module == kHostModule)
            for (const auto& h : kHostFunctions)
                if (h.name == imp.field) row = &h;
        // Applies to every import, whatever its kind: the module name must be kHostModule and the
        // field must name a row of kHostFunctions.
        if (row == nullptr)
            return Err{PluginError::invalid(
                "it imports `" + imp.module + "." + imp.field +
                "`, which Corvanta doesn't provide (plugins get no file system, network or "
                "clock)")};
        // Stays false for tables, memories and globals, so one that borrows a host function's name
        // is refused as well.
        bool right = false;
        if (imp.kind == ExternKind::Func) {
            const FuncType& t = m.types[imp.type_index];
            // Host functions deal in i32 alone, so a row needs only two counts. A row with 2
            // parameters and 1 result asks for (i32, i32) -> i32, and a count of 0 gives an empty
            // list.
            right = t.params == std::vector<ValType>(row->params, ValType::I32) &&
                    t.results == std::vector<ValType>(row->results, ValType::I32);
        }
        if (!right)
            return Err{PluginError::invalid("`" + imp.module + "." + imp.field +
                                            "` is imported with the wrong signature")};
    }
    // Imported memories were refused by the loop above, so a memory found here is one the module
    // defines itself.
    const ModuleExport* memory = m.find_export("memory");
    if (memory == nullptr || memory->kind != ExternKind::Memory)
        return Err{PluginError::invalid("it doesn't export its `memory`")};
    const ModuleExport* run = m.find_export("corvanta_run");
    // check_entry_type answers true for an export that doesn't fit, so a missing export and an
    // unfit one share this refusal.
    if (run == nullptr || check_entry_type(m, *run))
        return Err{PluginError::invalid("it doesn't export `corvanta_run(input_len: i32) -> i32`")};
    return {};
}

}  // namespace corvanta::store::plugins
