// Which process holds a data directory: the liveness of the process a record names, and what the
// system's table of flocks says of the directory and its LOCK file.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <charconv>
#include <string>

#include "corvanta/base/fs.hpp"
#include "corvanta/store/store.hpp"

namespace corvanta::store {

namespace {

// The table is read whole up to this; a longer one is read only this far.
constexpr std::uint64_t kLocksCap = std::uint64_t{16} << 20;

std::string_view next_word(std::string_view& line) {
    const std::size_t start = line.find_first_not_of(" \t");
    if (start == std::string_view::npos) {
        line = {};
        return {};
    }
    line.remove_prefix(start);
    const std::size_t end = line.find_first_of(" \t");
    const std::string_view word = line.substr(0, end);
    line.remove_prefix(end == std::string_view::npos ? line.size() : end);
    return word;
}

template <class T>
std::optional<T> number(std::string_view text, int base) {
    T v{};
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, base);
    if (ec != std::errc{} || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return v;
}

// Whether the directory's lock can be had: then nobody holds it. Taken shared and let go at once.
bool lock_free(const std::filesystem::path& data_dir) {
    const fs::UniqueFd fd(::open(data_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return false;
    int rc;
    do {
        rc = ::flock(fd.get(), LOCK_SH | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    return rc == 0;
}

}  // namespace

std::optional<std::int64_t> flock_holder(std::string_view table, FileKey key) {
    while (!table.empty()) {
        const std::size_t nl = table.find('\n');
        std::string_view line = table.substr(0, nl);
        table.remove_prefix(nl == std::string_view::npos ? table.size() : nl + 1);
        // "1: FLOCK  ADVISORY  WRITE 8691 fe:00:10953566 0 EOF"; a waiter's line has "->" after the
        // number and holds nothing.
        if (next_word(line).empty()) continue;
        if (next_word(line) != "FLOCK") continue;
        (void)next_word(line);  // ADVISORY
        (void)next_word(line);  // READ or WRITE
        const auto pid = number<std::int64_t>(next_word(line), 10);
        std::string_view where = next_word(line);
        const std::size_t c1 = where.find(':');
        const std::size_t c2 = c1 == std::string_view::npos ? c1 : where.find(':', c1 + 1);
        if (!pid || c2 == std::string_view::npos) continue;
        const auto major = number<unsigned>(where.substr(0, c1), 16);
        const auto minor = number<unsigned>(where.substr(c1 + 1, c2 - c1 - 1), 16);
        const auto ino = number<std::uint64_t>(where.substr(c2 + 1), 10);
        if (major == key.major && minor == key.minor && ino == key.ino) return *pid;
    }
    return std::nullopt;
}

Result<void, std::string> check_lock_owner(const std::filesystem::path& data_dir, std::uint32_t pid) {
    const std::string named = "process " + std::to_string(pid) + " that server.json names";
    if (pid == 0 || pid > static_cast<std::uint32_t>(INT32_MAX) ||
        (::kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM)) {
        return Err{named + " isn't running"};
    }
    // The table names the process that took each flock. Where it lists neither the directory nor LOCK
    // (a file system whose numbers it shows otherwise, or no table to read), the liveness above is all
    // there is to go on, once the lock is known to be held at all.
    auto table = fs::read_capped("/proc/locks", kLocksCap);
    const std::string_view text =
        table ? std::string_view(reinterpret_cast<const char*>(table->data()), table->size())
              : std::string_view();
    for (const std::filesystem::path& p : {data_dir, data_dir / "LOCK"}) {
        // The directory as it was opened to be locked, through a link; LOCK as it was, never one.
        struct stat st {};
        if ((p == data_dir ? ::stat(p.c_str(), &st) : ::lstat(p.c_str(), &st)) != 0) continue;
        const FileKey key{::major(st.st_dev), ::minor(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
        if (auto holder = flock_holder(text, key)) {
            if (*holder == static_cast<std::int64_t>(pid)) return {};
            return Err{named + " doesn't hold its lock"};
        }
    }
    // A lock its holder has let go since the command found it taken is held by no process, whichever runs.
    if (lock_free(data_dir)) return Err{named + " doesn't hold its lock"};
    return {};
}

}  // namespace corvanta::store
