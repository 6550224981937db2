#include "corvanta/store/plugins/module_check.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <utility>

#include "corvanta/base/fs.hpp"
#include "corvanta/base/hash.hpp"
#include "corvanta/base/utf8.hpp"

extern char** environ;

namespace corvanta::store::plugins {

std::string PluginError::fmt() const {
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

const ModuleExport* ModuleOutline::find_export(std::string_view name) const {
    for (const auto& e : exports)
        if (e.name == name) return &e;
    return nullptr;
}

const FuncType* ModuleOutline::function_type(std::uint32_t index) const {
    if (index >= functions.size()) return nullptr;
    std::uint32_t t = functions[index];
    return t < types.size() ? &types[t] : nullptr;
}

// ---------------------------------------------------------------- reading the outline

namespace {

// Sections in the order a module must give them (custom sections may stand anywhere).
constexpr std::uint8_t kSectionOrder[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 12, 10, 11};

int section_rank(std::uint8_t id) {
    for (int i = 0; i < static_cast<int>(sizeof kSectionOrder); ++i)
        if (kSectionOrder[i] == id) return i;
    return -1;
}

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
    Result<std::uint32_t, std::string> u32(std::string_view what) {
        std::uint32_t v = 0;
        for (int i = 0; i < 5; ++i) {
            if (pos_ >= n_) return Err{cut(what)};
            std::uint8_t b = p_[pos_++];
            if (i == 4 && (b & 0xF0) != 0) return Err{at("invalid LEB128 number: " + std::string(what))};
            v |= static_cast<std::uint32_t>(b & 0x7F) << (7 * i);
            if ((b & 0x80) == 0) return v;
        }
        return Err{at("invalid LEB128 number: " + std::string(what))};
    }
    // A count of items that each take at least `min_bytes` bytes: refused when it can't fit.
    Result<std::uint32_t, std::string> count(std::string_view what, std::size_t min_bytes = 1) {
        std::uint32_t n = CV_TRY(u32(what));
        if (static_cast<std::uint64_t>(n) * min_bytes > left())
            return Err{at(std::string(what) + " is too large")};
        return n;
    }
    Result<std::span<const std::uint8_t>, std::string> take(std::size_t len, std::string_view what) {
        if (len > left()) return Err{cut(what)};
        std::span<const std::uint8_t> s(p_ + pos_, len);
        pos_ += len;
        return s;
    }
    Result<std::string, std::string> name(std::string_view what) {
        std::uint32_t len = CV_TRY(u32(what));
        auto bytes = CV_TRY(take(len, what));
        std::string_view s(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        if (!utf8::is_valid(s)) return Err{at("invalid utf-8 encoding: " + std::string(what))};
        return std::string(s);
    }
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

Result<void, std::string> ref_type(Cursor& c) {
    std::uint8_t b = CV_TRY(c.byte("reference type"));
    if (b != 0x70 && b != 0x6F) return Err{c.at("invalid table element type")};
    return {};
}

Result<void, std::string> type_section(Cursor& c, ModuleOutline& m) {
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
                if (imp.type_index >= m.types.size()) return Err{c.at("invalid import signature index")};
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
    m.functions.reserve(m.functions.size() + n);
    for (std::uint32_t i = 0; i < n; ++i) {
        std::uint32_t t = CV_TRY(c.u32("function signature index"));
        if (t >= m.types.size()) return Err{c.at("invalid function signature index")};
        m.functions.push_back(t);
    }
    return {};
}

Result<void, std::string> export_section(Cursor& c, ModuleOutline& m) {
    std::uint32_t n = CV_TRY(c.count("export count", 3));
    m.exports.reserve(n);
    std::set<std::string> names;
    for (std::uint32_t i = 0; i < n; ++i) {
        ModuleExport e;
        e.name = CV_TRY(c.name("export name"));
        std::uint8_t kind = CV_TRY(c.byte("export kind"));
        if (kind > 3) return Err{c.at("invalid export external kind")};
        e.kind = static_cast<ExternKind>(kind);
        e.index = CV_TRY(c.u32("export item index"));
        if (e.kind == ExternKind::Func && e.index >= m.functions.size())
            return Err{c.at("invalid export function index")};
        if (!names.insert(e.name).second) return Err{c.at("duplicate export \"" + e.name + "\"")};
        m.exports.push_back(std::move(e));
    }
    return {};
}

}  // namespace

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
        auto body = CV_TRY(c.take(size, "section"));
        Cursor s(body.data(), body.size(), start);
        if (id == 0) {
            (void)CV_TRY(s.name("custom section name"));
            continue;
        }
        int rank = section_rank(id);
        if (rank < 0) return Err{s.at("invalid section code: " + std::to_string(id))};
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
            default:
                continue;  // read and validated as a whole by the validator
        }
        if (!s.done()) return Err{s.at("unfinished section (expected end)")};
    }
    return m;
}

bool check_entry_type(const ModuleOutline& outline, const ModuleExport& exp) {
    if (exp.kind != ExternKind::Func) return true;
    const FuncType* t = outline.function_type(exp.index);
    if (t == nullptr) return true;
    return !(t->params == std::vector<ValType>{ValType::I32} &&
             t->results == std::vector<ValType>{ValType::I32});
}

// ---------------------------------------------------------------- running the validator

namespace {

// A private temporary file, removed when the object goes away.
class TempFile {
  public:
    TempFile() = default;
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    ~TempFile() {
        if (!path_.empty()) ::unlink(path_.c_str());
    }

    Result<void, std::string> write(std::span<const std::uint8_t> bytes) {
        std::error_code ec;
        std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
        if (ec) dir = "/tmp";
        std::string name = (dir / "corvanta-plugin-XXXXXX.wasm").string();
        int fd = ::mkostemps(name.data(), 5, O_CLOEXEC);
        if (fd < 0) return Err{fs::sys_error(errno).text};
        path_ = name;
        fs::UniqueFd owned(fd);
        std::size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
            if (n < 0) {
                if (errno == EINTR) continue;
                return Err{fs::sys_error(errno).text};
            }
            done += static_cast<std::size_t>(n);
        }
        return {};
    }
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

constexpr rlim_t kValidatorMemory = rlim_t{4} << 30;

std::string cannot_check(std::string_view why) {
    return "it can't be checked: " + std::string(why);
}

// The description of the first error in the validator's output ("file:offset: error: message").
std::string first_error(std::string_view out) {
    std::size_t start = 0;
    while (start < out.size()) {
        std::size_t end = out.find('\n', start);
        if (end == std::string_view::npos) end = out.size();
        std::string_view line = out.substr(start, end - start);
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

}  // namespace

namespace {

// Modules the validator found valid, newest last.
constexpr std::size_t kRememberedModules = 32;
std::mutex g_valid_mutex;
std::deque<std::pair<std::string, hash::Sha256Digest>> g_valid;

bool known_valid(const std::string& program, const hash::Sha256Digest& digest) {
    const std::lock_guard lock(g_valid_mutex);
    return std::find(g_valid.begin(), g_valid.end(), std::make_pair(program, digest)) != g_valid.end();
}

void remember_valid(std::string program, const hash::Sha256Digest& digest) {
    const std::lock_guard lock(g_valid_mutex);
    if (std::find(g_valid.begin(), g_valid.end(), std::make_pair(program, digest)) != g_valid.end()) return;
    g_valid.emplace_back(std::move(program), digest);
    if (g_valid.size() > kRememberedModules) g_valid.pop_front();
}

}  // namespace

Result<void, std::string> Validator::validate(std::span<const std::uint8_t> module) const {
    const hash::Sha256Digest digest = hash::sha256(module);
    if (known_valid(program_.string(), digest)) return {};
    auto verdict = run(module);
    if (verdict.ok()) remember_valid(program_.string(), digest);
    return verdict;
}

Result<void, std::string> Validator::run(std::span<const std::uint8_t> module) const {
    TempFile file;
    if (auto w = file.write(module); !w.ok())
        return Err{cannot_check("the module couldn't be written to a temporary file (" + w.error() + ")")};

    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return Err{cannot_check(fs::sys_error(errno).text)};
    fs::UniqueFd read_end(fds[0]);
    fs::UniqueFd write_end(fds[1]);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, write_end.get(), 1);
    posix_spawn_file_actions_adddup2(&actions, write_end.get(), 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::string program = program_.string();
    std::string path = file.path();
    char* argv[] = {program.data(), path.data(), nullptr};
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0)
        return Err{cannot_check("the WebAssembly validator " + program + " can't be run (" +
                                fs::sys_error(rc).text + ")")};
    write_end.reset();
    // Bound the validator's memory (a dense 16 MiB module needs well under this).
    rlimit as_limit{kValidatorMemory, kValidatorMemory};
    ::prlimit(pid, RLIMIT_AS, &as_limit, nullptr);

    // Read its output (kept up to 64 KiB) until it ends or the time is up.
    std::string out;
    constexpr std::size_t kKeep = 65536;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms_);
    bool timed_out = false;
    char buf[4096];
    while (true) {
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            timed_out = true;
            break;
        }
        int wait_ms =
            static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count()) +
            1;
        pollfd p{read_end.get(), POLLIN, 0};
        int pr = ::poll(&p, 1, wait_ms);
        if (pr < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (pr == 0) continue;
        ssize_t n = ::read(read_end.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (n == 0) break;
        if (out.size() < kKeep)
            out.append(buf, std::min<std::size_t>(static_cast<std::size_t>(n), kKeep - out.size()));
    }
    if (timed_out) ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return Err{cannot_check("the WebAssembly validator was lost")};
    }
    if (timed_out) return Err{cannot_check("the WebAssembly validator took too long")};
    if (WIFEXITED(status)) {
        int code = WEXITSTATUS(status);
        if (code == 0) return {};
        if (code == 127) return Err{cannot_check("the WebAssembly validator " + program + " can't be run")};
        return Err{first_error(out)};
    }
    return Err{cannot_check("the WebAssembly validator stopped unexpectedly")};
}

// ---------------------------------------------------------------- the check

Result<void, PluginError> check_code(std::span<const std::uint8_t> module, const PluginLimits& limits,
                                     const Validator& validator) {
    if (module.size() > limits.max_module_bytes)
        return Err{
            PluginError::invalid("larger than " + std::to_string(limits.max_module_bytes / 1048576) + " MB")};
    if (module.size() < 4 ||
        !(module[0] == 0x00 && module[1] == 0x61 && module[2] == 0x73 && module[3] == 0x6D))
        return Err{PluginError::invalid("not a WebAssembly binary")};
    auto outline = read_outline(module);
    if (!outline.ok()) return Err{PluginError::invalid(std::move(outline).error())};
    if (auto v = validator.validate(module); !v.ok()) return Err{PluginError::invalid(std::move(v).error())};
    const ModuleOutline& m = *outline;

    for (const auto& imp : m.imports) {
        const HostFunction* row = nullptr;
        if (imp.module == kHostModule)
            for (const auto& h : kHostFunctions)
                if (h.name == imp.field) row = &h;
        if (row == nullptr)
            return Err{PluginError::invalid(
                "it imports `" + imp.module + "." + imp.field +
                "`, which Corvanta doesn't provide (plugins get no file system, network or "
                "clock)")};
        bool right = false;
        if (imp.kind == ExternKind::Func) {
            const FuncType& t = m.types[imp.type_index];
            right = t.params == std::vector<ValType>(row->params, ValType::I32) &&
                    t.results == std::vector<ValType>(row->results, ValType::I32);
        }
        if (!right)
            return Err{PluginError::invalid("`" + imp.module + "." + imp.field +
                                            "` is imported with the wrong signature")};
    }
    const ModuleExport* memory = m.find_export("memory");
    if (memory == nullptr || memory->kind != ExternKind::Memory)
        return Err{PluginError::invalid("it doesn't export its `memory`")};
    const ModuleExport* run = m.find_export("corvanta_run");
    if (run == nullptr || check_entry_type(m, *run))
        return Err{PluginError::invalid("it doesn't export `corvanta_run(input_len: i32) -> i32`")};
    return {};
}

}  // namespace corvanta::store::plugins
