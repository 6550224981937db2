// Which process holds a data directory: the liveness of the process a record names, and what the
// system's table of flocks says of the directory and its LOCK file. And which process holds the other end
// of a connection to it: the system's table of TCP sockets and the process's open files. And who owns its
// files, for the texts that say which change of owner mends a refusal.
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "corvanta/base/fs.hpp"
#include "corvanta/base/utf8.hpp"
#include "corvanta/store/store.hpp"

namespace corvanta::store {

namespace {

// The table is read whole up to this; a longer one is read only this far.
constexpr std::uint64_t kLocksCap = std::uint64_t{16} << 20;
// The same for a table of TCP sockets: some 150 bytes a socket.
constexpr std::uint64_t kSocketsCap = std::uint64_t{256} << 20;
// At most this many processes are looked into for the holder of a socket.
constexpr std::size_t kProcessesLooked = 100000;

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

// A socket address as /proc/net/tcp and /proc/net/tcp6 print it: the address's 32-bit words as the
// machine holds them, in hex, then the port. An IPv4 address has its IPv6 form too, which a dual-stack
// listener's sockets show.
struct TableAddress {
    std::string own;
    std::string mapped;  // IPv4 only
};

std::string words_text(const unsigned char* bytes, std::size_t words, std::uint16_t port) {
    std::string out;
    std::array<char, 16> buf{};
    for (std::size_t i = 0; i < words; ++i) {
        std::uint32_t w = 0;
        std::memcpy(&w, bytes + 4 * i, 4);
        std::snprintf(buf.data(), buf.size(), "%08X", static_cast<unsigned>(w));
        out += buf.data();
    }
    std::snprintf(buf.data(), buf.size(), ":%04X", static_cast<unsigned>(port));
    return out + buf.data();
}

std::optional<TableAddress> table_address(const sockaddr_storage& ss) {
    if (ss.ss_family == AF_INET) {
        const auto& a = reinterpret_cast<const sockaddr_in&>(ss);
        std::array<unsigned char, 16> mapped{};
        mapped[10] = 0xff;
        mapped[11] = 0xff;
        std::memcpy(mapped.data() + 12, &a.sin_addr, 4);
        const std::uint16_t port = ntohs(a.sin_port);
        return TableAddress{words_text(reinterpret_cast<const unsigned char*>(&a.sin_addr), 1, port),
                            words_text(mapped.data(), 4, port)};
    }
    if (ss.ss_family == AF_INET6) {
        const auto& a = reinterpret_cast<const sockaddr_in6&>(ss);
        return TableAddress{words_text(a.sin6_addr.s6_addr, 4, ntohs(a.sin6_port)), {}};
    }
    return std::nullopt;
}

// Whether process `pid` has the socket of inode `inode` open; none when the process has ended.
Result<std::optional<bool>, std::string> holds_socket(std::uint32_t pid, std::uint64_t inode) {
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* d = ::opendir(dir.c_str());
    if (!d && (errno == ENOENT || errno == ESRCH)) return std::optional<bool>();
    if (!d) return Err{fs::sys_error(errno).text};
    const std::string want = "socket:[" + std::to_string(inode) + "]";
    std::array<char, 64> target{};
    bool found = false;
    while (const dirent* e = ::readdir(d)) {
        const ssize_t n = ::readlinkat(::dirfd(d), e->d_name, target.data(), target.size());
        if (n > 0 && std::string_view(target.data(), static_cast<std::size_t>(n)) == want) {
            found = true;
            break;
        }
    }
    ::closedir(d);
    return std::optional<bool>(found);
}

// The inode of the server's end of a connection from `mine` to `theirs`: its local address is this end's
// remote one. An IPv4 connection to a dual-stack listener is listed in the IPv6 table, in the mapped form;
// a system without IPv6 has no such table.
Result<std::optional<std::uint64_t>, std::string> server_end(const sockaddr_storage& mine,
                                                             const sockaddr_storage& theirs) {
    const auto local = table_address(theirs);
    const auto remote = table_address(mine);
    if (!local || !remote || mine.ss_family != theirs.ss_family)
        return Err{std::string("not a TCP connection")};
    const bool v4 = theirs.ss_family == AF_INET;
    for (const bool v6_table : {false, true}) {
        if (!v4 && !v6_table) continue;
        const char* path = v6_table ? "/proc/net/tcp6" : "/proc/net/tcp";
        if (v6_table && ::access(path, F_OK) != 0 && errno == ENOENT) continue;
        auto table = fs::read_capped(path, kSocketsCap);
        if (!table) return Err{table.error()};
        const std::string_view text(reinterpret_cast<const char*>(table->data()), table->size());
        const auto inode = v4 && v6_table ? tcp_socket_inode(text, local->mapped, remote->mapped)
                                          : tcp_socket_inode(text, local->own, remote->own);
        if (inode) return inode;
    }
    return std::optional<std::uint64_t>();
}

}  // namespace

std::optional<std::uint64_t> tcp_socket_inode(std::string_view table, std::string_view local,
                                              std::string_view remote) {
    while (!table.empty()) {
        // The system ends every line; one without its end was cut short by the read's cap.
        const std::size_t nl = table.find('\n');
        if (nl == std::string_view::npos) break;
        std::string_view line = table.substr(0, nl);
        table.remove_prefix(nl + 1);
        // "0: 0100007F:1F90 0100007F:D2A4 01 00000000:00000000 00:00000000 00000000 1000 0 51234 1 ..."
        // sl, local, remote, state (01: established), queues, timer, retransmits, uid, time-out, inode.
        if (next_word(line).empty()) continue;
        if (next_word(line) != local || next_word(line) != remote || next_word(line) != "01") continue;
        for (int i = 0; i < 5; ++i)
            (void)next_word(line);
        if (auto inode = number<std::uint64_t>(next_word(line), 10); inode && *inode != 0) return inode;
    }
    return std::nullopt;
}

namespace {

// The two ends of the connected socket `fd`; false, with errno set, when either can't be read.
bool socket_ends(int fd, sockaddr_storage& mine, sockaddr_storage& theirs) {
    socklen_t mine_len = sizeof mine;
    socklen_t theirs_len = sizeof theirs;
    return ::getsockname(fd, reinterpret_cast<sockaddr*>(&mine), &mine_len) == 0 &&
           ::getpeername(fd, reinterpret_cast<sockaddr*>(&theirs), &theirs_len) == 0;
}

}  // namespace

Result<void, std::string> check_peer_holder(int fd, std::uint32_t pid, std::string_view where) {
    const auto untold = [where](const std::string& why) {
        return Err{"which process answers at " + std::string(where) + " can't be told (" + why + ")"};
    };
    sockaddr_storage mine{};
    sockaddr_storage theirs{};
    if (!socket_ends(fd, mine, theirs)) return untold(fs::sys_error(errno).text);
    // The table is read in pieces, and a socket that moves in it while it is read can be missed: a second
    // reading settles it.
    std::optional<std::uint64_t> inode;
    for (int reading = 0; reading < 2 && !inode; ++reading) {
        auto found = server_end(mine, theirs);
        if (!found) return untold(found.error());
        inode = *found;
    }
    const std::string named = "process " + std::to_string(pid) + " that server.json names ";
    if (!inode) return Err{named + "doesn't answer at " + std::string(where)};
    auto held = holds_socket(pid, *inode);
    if (!held) return untold(held.error());
    if (!*held) return Err{named + "isn't running"};
    if (!**held) return Err{named + "doesn't answer at " + std::string(where)};
    return {};
}

bool peer_unseen(int fd) {
    sockaddr_storage mine{};
    sockaddr_storage theirs{};
    if (!socket_ends(fd, mine, theirs)) return false;
    auto inode = server_end(mine, theirs);
    if (!inode || !*inode) return false;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return false;
    // Unseen only when every process here could be looked into and none holds it.
    bool unseen = true;
    std::size_t looked = 0;
    while (const dirent* e = ::readdir(proc)) {
        const auto pid = number<std::uint32_t>(e->d_name, 10);
        if (!pid) continue;
        auto held = holds_socket(*pid, **inode);
        if (!held || (*held && **held) || ++looked > kProcessesLooked) {
            unseen = false;
            break;
        }
    }
    ::closedir(proc);
    return unseen;
}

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

namespace {

// Whether process `pid`, as /proc names it, has a number in more than one PID namespace: the "NSpid:"
// line of its status lists one number for each, from /proc's own down to the process's.
bool in_nested_namespace(std::int64_t pid) {
    auto status = fs::read_capped("/proc/" + std::to_string(pid) + "/status", 65536);
    if (!status) return false;
    std::string_view text(reinterpret_cast<const char*>(status->data()), status->size());
    while (!text.empty()) {
        const std::size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
        if (next_word(line) != "NSpid:") continue;
        int numbers = 0;
        while (!next_word(line).empty())
            ++numbers;
        return numbers > 1;
    }
    return false;
}

}  // namespace

HolderSight lock_holder_sight(const std::filesystem::path& data_dir) {
    auto table = fs::read_capped("/proc/locks", kLocksCap);
    if (!table) return HolderSight::Unlisted;
    const std::string_view text(reinterpret_cast<const char*>(table->data()), table->size());
    for (const std::filesystem::path& p : {data_dir, data_dir / "LOCK"}) {
        struct stat st {};
        if ((p == data_dir ? ::stat(p.c_str(), &st) : ::lstat(p.c_str(), &st)) != 0) continue;
        const FileKey key{::major(st.st_dev), ::minor(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
        const auto holder = flock_holder(text, key);
        if (!holder) continue;
        // The table shows 0 for a holder its reader's PID namespace doesn't contain.
        if (*holder <= 0 || *holder > INT32_MAX) return HolderSight::Unseen;
        if (::kill(static_cast<pid_t>(*holder), 0) != 0 && errno == ESRCH) return HolderSight::Unseen;
        return in_nested_namespace(*holder) ? HolderSight::Nested : HolderSight::Here;
    }
    return HolderSight::Unlisted;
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

std::optional<std::string> known_user_name(unsigned uid) {
    passwd entry{};
    passwd* found = nullptr;
    std::vector<char> buf(16384);
    if (::getpwuid_r(static_cast<uid_t>(uid), &entry, buf.data(), buf.size(), &found) != 0 ||
        found == nullptr)
        return std::nullopt;
    return std::string(found->pw_name);
}

std::string user_name(unsigned uid) {
    return known_user_name(uid).value_or(std::to_string(uid));
}

std::string owner_hint(const std::filesystem::path& file, const std::filesystem::path& data_dir, int err) {
    if (err != EACCES && err != EPERM) return {};
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0 || st.st_uid == ::geteuid()) return {};
    // "name:" gives the user's own group as well; a user the system can't name is given by its numbers.
    const auto me = known_user_name(::geteuid());
    const std::string target =
        me ? *me + ":" : std::to_string(::geteuid()) + ":" + std::to_string(::getegid());
    return " (owned by " + user_name(st.st_uid) + "; as root: chown -R " + target + " " +
           utf8::lossy(data_dir.native()) + ")";
}

}  // namespace corvanta::store
