// The data directory: lock, server key, the scan of `files`, blocked.json and reports.json, notices,
// and the disk helpers under them.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

#include "corvanta/base/random.hpp"
#include "corvanta/document/records/json/node_kind_codec.hpp"
#include "corvanta/store/store_access.hpp"
#include "files_test_util.hpp"
#include "store_internal.hpp"

namespace corvanta::store {
namespace {

using namespace testing;

bool is_locked(const Store::OpenResult& r) {
    return std::holds_alternative<Locked>(r);
}

TEST(FilesStore, FreshDirectoryIsCreatedLockedAndKeyed) {
    TempDir tmp;
    const stdfs::path dir = tmp / "a/b/data";
    {
        Store s = open_store(dir);
        EXPECT_EQ(mode_of(dir), 0700u);
        EXPECT_TRUE(stdfs::is_regular_file(dir / "LOCK"));
        EXPECT_TRUE(stdfs::is_directory(dir / "files"));
        const std::string key = read_text(dir / "server.key");
        ASSERT_EQ(key.size(), 23u);
        EXPECT_EQ(key.back(), '\n');
        EXPECT_EQ(key.substr(0, 22), s.server_key());
        EXPECT_EQ(mode_of(dir / "server.key"), 0600u);
        EXPECT_TRUE(s.notices().empty());
        EXPECT_TRUE(StoreAccess::files(s).empty());

        // A second store on the same directory is refused while the first holds the lock.
        EXPECT_TRUE(is_locked(Store::open(dir, {})));
        auto serving = Store::open_for_serving(dir, {});
        ASSERT_FALSE(serving.ok());
        EXPECT_EQ(serving.error().text, "another corvanta-server (or a command) is using " + dir.string());
        auto lock = lock_data_dir(dir);
        EXPECT_TRUE(std::holds_alternative<Locked>(lock));
    }
    // Released with the store; the key is kept.
    const std::string key = read_text(dir / "server.key");
    Store again = open_store(dir);
    EXPECT_EQ(again.server_key() + "\n", key);
    // An existing directory with wider rights is narrowed.
    ::chmod(dir.c_str(), 0755);
    auto rotated = again.rotate_server_key();
    ASSERT_TRUE(rotated.ok());
    EXPECT_EQ(read_text(dir / "server.key"), *rotated + "\n");
    EXPECT_EQ(again.server_key(), *rotated);
}

TEST(FilesStore, TheLockHoldsWhateverHappensToTheLockFile) {
    // LOCK removed by hand, replaced by another file, or replaced by a folder: a second store is still
    // refused while the first is open, with the same text, and the directory is free once it closes.
    struct Case {
        const char* name;
        std::function<void(const stdfs::path&)> tamper;
    } cases[] = {
        {"removed", [](const stdfs::path& lock) { stdfs::remove(lock); }},
        {"replaced",
         [](const stdfs::path& lock) {
             write_text(lock.parent_path() / "LOCK.new", "");
             stdfs::rename(lock.parent_path() / "LOCK.new", lock);
         }},
        {"made a folder",
         [](const stdfs::path& lock) {
             stdfs::remove(lock);
             stdfs::create_directory(lock);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        const stdfs::path dir = tmp / "data";
        {
            Store first = open_store(dir);
            c.tamper(dir / "LOCK");
            EXPECT_TRUE(is_locked(Store::open(dir, {})));
            auto serving = Store::open_for_serving(dir, {});
            ASSERT_FALSE(serving.ok());
            EXPECT_EQ(serving.error().text,
                      "another corvanta-server (or a command) is using " + dir.string());
            EXPECT_TRUE(std::holds_alternative<Locked>(lock_data_dir(dir)));
        }
        if (stdfs::is_directory(dir / "LOCK")) stdfs::remove(dir / "LOCK");
        auto again = Store::open(dir, {});
        EXPECT_TRUE(std::holds_alternative<Store>(again));
    }
}

TEST(FilesStore, TheLockTableNamesTheProcessHoldingAFile) {
    const FileKey key{0xfe, 0, 10953566};
    struct Case {
        const char* table;
        std::optional<std::int64_t> holder;
    } cases[] = {
        {"1: FLOCK  ADVISORY  WRITE 8691 fe:00:10953566 0 EOF\n", 8691},
        {"1: FLOCK  ADVISORY  WRITE 8691 fe:00:10953565 0 EOF\n2: FLOCK  ADVISORY  WRITE 77 fe:00:10953566 0 "
         "EOF",
         77},
        // Another device, a POSIX lock, a waiter, and lines cut short hold nothing.
        {"1: FLOCK  ADVISORY  WRITE 8691 fe:01:10953566 0 EOF\n", std::nullopt},
        {"1: POSIX  ADVISORY  WRITE 8691 fe:00:10953566 0 EOF\n", std::nullopt},
        {"1: -> FLOCK  ADVISORY  WRITE 8691 fe:00:10953566 0 EOF\n", std::nullopt},
        {"1: FLOCK  ADVISORY  WRITE 8691 fe:00\n1: FLOCK ADVISORY WRITE x fe:00:10953566\n1: FLOCK",
         std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.table);
        EXPECT_EQ(flock_holder(c.table, key), c.holder);
    }
}

TEST(FilesStore, OnlyTheProcessHoldingTheLockIsTakenForTheServer) {
    TempDir tmp;
    const stdfs::path dir = tmp / "data";
    Store s = open_store(dir);
    const auto me = static_cast<std::uint32_t>(::getpid());
    EXPECT_TRUE(check_lock_owner(dir, me).ok());
    // A process that has ended, and one that runs but doesn't hold the lock.
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    ASSERT_GT(child, 0);
    ::waitpid(child, nullptr, 0);
    const auto gone = static_cast<std::uint32_t>(child);
    auto ended = check_lock_owner(dir, gone);
    ASSERT_FALSE(ended.ok());
    EXPECT_EQ(ended.error(), "process " + std::to_string(gone) + " that server.json names isn't running");
    auto other = check_lock_owner(dir, 1);
    ASSERT_FALSE(other.ok());
    EXPECT_EQ(other.error(), "process 1 that server.json names doesn't hold its lock");
    EXPECT_FALSE(check_lock_owner(dir, 0).ok());
}

TEST(FilesStore, NoProcessIsTakenForTheServerOnceTheLockIsLetGo) {
    TempDir tmp;
    const stdfs::path dir = tmp / "data";
    { Store s = open_store(dir); }
    for (const std::uint32_t pid : {static_cast<std::uint32_t>(::getpid()), std::uint32_t{1}}) {
        auto r = check_lock_owner(dir, pid);
        ASSERT_FALSE(r.ok()) << pid;
        EXPECT_EQ(r.error(),
                  "process " + std::to_string(pid) + " that server.json names doesn't hold its lock");
    }
    // Nor is the lock left taken by the look.
    EXPECT_FALSE(is_locked(Store::open(dir, {})));
}

TEST(FilesStore, TheLockHolderIsFoundThroughAnySpellingOfTheDirectory) {
    TempDir tmp;
    const stdfs::path dir = tmp / "data";
    Store s = open_store(dir);
    stdfs::create_directory_symlink(dir, tmp / "link");
    // LOCK replaced since: only the directory's own lock names the holder.
    stdfs::remove(dir / "LOCK");
    write_text(dir / "LOCK", "");
    const auto me = static_cast<std::uint32_t>(::getpid());
    for (const stdfs::path& p : {dir, tmp / "data/", tmp / "link", tmp / "link/", tmp / "link/."}) {
        SCOPED_TRACE(p.native());
        EXPECT_TRUE(check_lock_owner(p, me).ok());
        auto other = check_lock_owner(p, 1);
        ASSERT_FALSE(other.ok());
        EXPECT_EQ(other.error(), "process 1 that server.json names doesn't hold its lock");
    }
}

// Where the lock's holder runs: this process, nobody, and a process in a PID namespace of its own (where
// unshare can make one).
TEST(FilesStore, TheLockHoldersNamespaceIsTold) {
    TempDir tmp;
    const stdfs::path dir = tmp / "data";
    {
        Store s = open_store(dir);
        EXPECT_EQ(lock_holder_sight(dir), HolderSight::Here);
    }
    EXPECT_EQ(lock_holder_sight(dir), HolderSight::Unlisted);
    if (::geteuid() != 0 || ::system("unshare --pid --fork true 2>/dev/null") != 0) {
        GTEST_SKIP() << "no PID namespace can be made here";
    }
    // flock(1) in a namespace of its own holds the directory until its sleep is killed.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::execlp("unshare", "unshare", "--pid", "--fork", "--kill-child", "flock", "-x", dir.c_str(), "sleep",
                 "60", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    HolderSight seen = HolderSight::Unlisted;
    for (int i = 0; i < 500 && seen == HolderSight::Unlisted; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        seen = lock_holder_sight(dir);
    }
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    EXPECT_EQ(seen, HolderSight::Nested);
}

// A refusal a change of owner mends names the owner and the chown; others say nothing more.
TEST(FilesStore, OwnerHintNamesTheOwnerAndTheChown) {
    if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user takes root";
    TempDir tmp;
    write_text(tmp / "server.key", "x");
    write_text(tmp / "mine", "x");
    ASSERT_EQ(::chown((tmp / "server.key").c_str(), 65534, 65534), 0);
    const std::string other = user_name(65534);
    EXPECT_EQ(owner_hint(tmp / "server.key", tmp.path(), EACCES),
              " (owned by " + other + "; as root: chown -R root: " + tmp.path().string() + ")");
    EXPECT_EQ(owner_hint(tmp / "server.key", tmp.path(), EPERM),
              owner_hint(tmp / "server.key", tmp.path(), EACCES));
    EXPECT_EQ(owner_hint(tmp / "server.key", tmp.path(), EIO), "");
    EXPECT_EQ(owner_hint(tmp / "mine", tmp.path(), EACCES), "");
    EXPECT_EQ(owner_hint(tmp / "missing", tmp.path(), EACCES), "");
    EXPECT_EQ(user_name(0), "root");
}

TEST(FilesStore, TheSocketTableNamesTheServersEndOfAConnection) {
    const std::string_view local = "0100007F:1F90";
    const std::string_view remote = "0100007F:D2A4";
    const std::string head =
        "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
    // A whole line of the table, as the system prints it.
    const auto line = [](std::string_view from, std::string_view to, std::string_view state,
                         std::string_view inode) {
        return "   1: " + std::string(from) + " " + std::string(to) + " " + std::string(state) +
               " 00000000:00000000 00:00000000 00000000 1000 0 " + std::string(inode) + " 1\n";
    };
    struct Case {
        std::string table;
        std::optional<std::uint64_t> inode;
    } cases[] = {
        {head + "   0: 0100007F:1F90 0100007F:D2A4 01 00000000:00000000 00:00000000 00000000  1000        0 "
                "51234 1 0000000000000000 20 4 30 10 -1\n",
         51234},
        {head + line(remote, local, "01", "777") + line(local, remote, "01", "880"), 880},
        // The client's end (the addresses the other way round), a listener, a socket in TIME_WAIT (no
        // inode), another port and lines cut short hold nothing.
        {head + line(remote, local, "01", "777"), std::nullopt},
        {head + line(local, "00000000:0000", "0A", "778"), std::nullopt},
        {head + line(local, remote, "06", "0"), std::nullopt},
        {head + line(local, remote, "01", "0"), std::nullopt},
        {head + line("0100007F:1F91", remote, "01", "779"), std::nullopt},
        {head +
             "   6: 0100007F:1F90 0100007F:D2A4 01 00000000:00000000\n   7: 0100007F:1F90 0100007F:D2A4 01",
         std::nullopt},
        // A last line without its end was cut short, whatever it seems to say.
        {head + "   8: 0100007F:1F90 0100007F:D2A4 01 00000000:00000000 00:00000000 00000000 1000 0 5123",
         std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.table);
        EXPECT_EQ(tcp_socket_inode(c.table, local, remote), c.inode);
    }
}

// A connection from this process to a listener on `host` (an IPv4 or IPv6 text), `dual` for a listener
// that takes both families: the connecting socket, the accepted one stays open in `accepted`.
int connect_to_listener(const char* host, bool v6_listener, bool dual, int& listener, int& accepted) {
    const int family = v6_listener ? AF_INET6 : AF_INET;
    listener = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0) return -1;
    if (v6_listener) {
        const int v6only = dual ? 0 : 1;
        ::setsockopt(listener, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only);
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_addr = dual ? in6addr_any : in6addr_loopback;
        if (::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
    } else {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
    }
    if (::listen(listener, 4) != 0) return -1;
    sockaddr_storage bound{};
    socklen_t len = sizeof bound;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&bound), &len);
    const std::uint16_t port = bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6&>(bound).sin6_port
                                                           : reinterpret_cast<sockaddr_in&>(bound).sin_port;
    addrinfo hints{};
    hints.ai_flags = AI_NUMERICHOST;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* to = nullptr;
    if (::getaddrinfo(host, std::to_string(ntohs(port)).c_str(), &hints, &to) != 0) return -1;
    const int fd = ::socket(to->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int connected = ::connect(fd, to->ai_addr, to->ai_addrlen);
    ::freeaddrinfo(to);
    if (connected != 0) return -1;
    accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    return accepted < 0 ? -1 : fd;
}

// A child process that holds what this one held when it was made, less `drop`, until the end of the
// scope.
class PausedChild {
  public:
    explicit PausedChild(int drop) {
        int ready[2];
        if (::pipe2(ready, O_CLOEXEC) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(drop);
            (void)!::write(ready[1], "x", 1);
            ::pause();
            ::_exit(0);
        }
        ::close(ready[1]);
        char x;
        if (pid_ > 0 && ::read(ready[0], &x, 1) != 1) pid_ = -1;
        ::close(ready[0]);
    }
    ~PausedChild() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    PausedChild(const PausedChild&) = delete;
    PausedChild& operator=(const PausedChild&) = delete;
    std::uint32_t pid() const { return static_cast<std::uint32_t>(pid_); }
    bool started() const { return pid_ > 0; }

  private:
    pid_t pid_ = -1;
};

TEST(FilesStore, OnlyTheProcessHoldingTheServersEndIsTakenForTheServer) {
    const auto me = static_cast<std::uint32_t>(::getpid());
    struct Case {
        const char* host;
        bool v6_listener;
        bool dual;
    } cases[] = {{"127.0.0.1", false, false}, {"::1", true, false}, {"127.0.0.1", true, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.host) + (c.dual ? " to a dual-stack listener" : ""));
        int listener = -1;
        int accepted = -1;
        const int fd = connect_to_listener(c.host, c.v6_listener, c.dual, listener, accepted);
        if (fd < 0 && c.v6_listener) {
            ::close(listener);
            continue;  // no IPv6 here
        }
        ASSERT_GE(fd, 0);
        const auto refused = [&fd](std::uint32_t pid) {
            auto r = check_peer_holder(fd, pid, "A");
            return r.ok() ? std::string("taken") : r.error();
        };
        const auto doesnt_answer = [](std::uint32_t pid) {
            return "process " + std::to_string(pid) + " that server.json names doesn't answer at A";
        };
        EXPECT_TRUE(check_peer_holder(fd, me, "A").ok());
        {
            // Another process, holding the connection's other end only.
            const PausedChild other(accepted);
            ASSERT_TRUE(other.started());
            EXPECT_EQ(refused(other.pid()), doesnt_answer(other.pid()));
        }
        {
            // The server's end handed to another process and closed here.
            const PausedChild holder(-1);
            ASSERT_TRUE(holder.started());
            ::close(accepted);
            EXPECT_TRUE(check_peer_holder(fd, holder.pid(), "A").ok());
            EXPECT_EQ(refused(me), doesnt_answer(me));
        }
        ::close(fd);
        ::close(listener);
    }
    // A process that has ended.
    const pid_t gone = ::fork();
    if (gone == 0) ::_exit(0);
    ASSERT_GT(gone, 0);
    ::waitpid(gone, nullptr, 0);
    int listener = -1;
    int accepted = -1;
    const int fd = connect_to_listener("127.0.0.1", false, false, listener, accepted);
    ASSERT_GE(fd, 0);
    auto ended = check_peer_holder(fd, static_cast<std::uint32_t>(gone), "A");
    ASSERT_FALSE(ended.ok());
    EXPECT_EQ(ended.error(), "process " + std::to_string(gone) + " that server.json names isn't running");
    for (const int f : {fd, accepted, listener})
        ::close(f);
}

TEST(FilesStore, ServerKeyTable) {
    struct Case {
        std::string content;
        bool accepted;
    };
    const std::string k16 = "abcdefghijklmnop";
    const std::vector<Case> cases = {
        {"  " + k16 + "\n", true},
        {std::string(64, 'x'), true},
        {"A-_" + std::string(13, '9'), true},
        {std::string(15, 'x'), false},
        {std::string(65, 'x'), false},
        {"", false},
        {"abcdefghijklmno+", false},
        {k16 + " " + k16, false},
        {std::string(5000, 'x'), false},       // longer than any key could be
        {std::string(3000, ' ') + k16, true},  // within the read cap, trimmed
    };
    for (const auto& c : cases) {
        TempDir tmp;
        stdfs::create_directories(tmp.path());
        write_text(tmp / "server.key", c.content);
        auto r = Store::open(tmp.path(), {});
        if (c.accepted) {
            ASSERT_TRUE(std::holds_alternative<Store>(r)) << c.content;
        } else {
            ASSERT_TRUE(std::holds_alternative<std::string>(r)) << c.content;
            EXPECT_EQ(std::get<std::string>(r),
                      (tmp / "server.key").string() + " isn't a server key (delete it to make a new one)");
            EXPECT_EQ(read_text(tmp / "server.key"), c.content);  // never replaced
        }
    }
    // A key that links to a device is no key (and reading it must not run forever).
    TempDir tmp;
    ASSERT_EQ(::symlink("/dev/zero", (tmp / "server.key").c_str()), 0);
    auto r = Store::open(tmp.path(), {});
    ASSERT_TRUE(std::holds_alternative<std::string>(r));
    EXPECT_EQ(std::get<std::string>(r),
              (tmp / "server.key").string() + " isn't a server key (delete it to make a new one)");
    // A leftover private temporary with wide rights doesn't widen the new key's file.
    TempDir fresh;
    write_text(fresh / "server.key.tmp", "old");
    ::chmod((fresh / "server.key.tmp").c_str(), 0666);
    Store s = open_store(fresh.path());
    EXPECT_EQ(mode_of(fresh / "server.key"), 0600u);
    EXPECT_FALSE(stdfs::exists(fresh / "server.key.tmp"));
}

TEST(FilesStore, ScanOfFilesFolder) {
    TempDir tmp;
    const stdfs::path dir = tmp.path();
    doc::Session s = new_session();
    const std::string long_id(64, 'a');
    make_folder(dir, long_id, s);
    make_folder(dir, "b", s);
    make_folder(dir, "c", s);
    make_folder(dir, "d", s, FolderSpec{.write_log = false});
    make_folder(dir, std::string(65, 'a'), s);
    make_folder(dir, "has.dot", s);
    make_folder(dir, "has space", s);
    write_text(dir / "files" / "plain-file", "x");
    // A folder without links.json.
    make_folder(dir, "nolinks", s);
    stdfs::remove(dir / "files/nolinks/links.json");
    // A damaged meta.json (not counted toward the cap).
    make_folder(dir, "aa-damaged", s);
    write_text(dir / "files/aa-damaged/meta.json", "{\"name\": 3}");
    // A log cut inside its header, and leftovers of atomic writes.
    write_text(dir / "files/b/log.bin", "CVLG");
    write_text(dir / "files/b/meta.json.tmp", "partial");
    write_text(dir / "files/b/library-3.bin.tmp", "partial");
    write_text(dir / "files/b/library-3.bin", "kept");
    // What removals cut short left of the folders they renamed aside, whole or partly deleted: gone
    // without a word. (A name that was never a file's is still skipped with its notice.)
    make_folder(dir, "e.removed", s);
    make_folder(dir, "f.removed", s);
    stdfs::remove(dir / "files/f.removed/meta.json");
    make_folder(dir, "has space.removed", s);
    // A log of another generation still loads.
    make_folder(dir, "c", s, FolderSpec{.generation = 2, .log_generation = 1});
    // A pipe where meta.json belongs is refused without waiting for a writer.
    make_folder(dir, "fifo", s);
    stdfs::remove(dir / "files/fifo/meta.json");
    ASSERT_EQ(::mkfifo((dir / "files/fifo/meta.json").c_str(), 0600), 0);

    Settings settings;
    settings.max_files = 4;
    Store store = open_store(dir, settings);
    std::vector<std::string> ids;
    for (const auto& [id, e] : StoreAccess::files(store))
        ids.push_back(id);
    EXPECT_EQ(ids, (std::vector<std::string>{long_id, "b", "c", "d"}));
    const std::vector<std::string> expected = {
        "skipped file aa-damaged: meta.json is damaged (invalid type: integer `3`, expected a string at line "
        "1 column 10)",
        "skipped " + (dir / "files" / std::string(65, 'a')).string() + ": not a file folder of this server",
        "skipped file fifo: over the 4-file cap",
        "skipped " + (dir / "files/has space").string() + ": not a file folder of this server",
        "skipped " + (dir / "files/has space.removed").string() + ": not a file folder of this server",
        "skipped " + (dir / "files/has.dot").string() + ": not a file folder of this server",
        "skipped file nolinks: over the 4-file cap",
    };
    EXPECT_EQ(std::vector<std::string>(store.notices().begin(), store.notices().end()), expected);
    const std::uint64_t snap = stdfs::file_size(dir / "files/b/snapshot.bin");
    EXPECT_EQ(StoreAccess::files(store).at("b").bytes, snap + 4);
    EXPECT_EQ(StoreAccess::files(store).at("d").bytes, snap);
    EXPECT_FALSE(stdfs::exists(dir / "files/b/meta.json.tmp"));
    EXPECT_FALSE(stdfs::exists(dir / "files/b/library-3.bin.tmp"));
    EXPECT_TRUE(stdfs::exists(dir / "files/b/library-3.bin"));
    EXPECT_FALSE(stdfs::exists(dir / "files/e.removed"));
    EXPECT_FALSE(stdfs::exists(dir / "files/f.removed"));
}

TEST(FilesStore, SkippedFilesNameTheirReason) {
    TempDir tmp;
    const stdfs::path dir = tmp.path();
    doc::Session s = new_session();
    make_folder(dir, "nolinks", s);
    stdfs::remove(dir / "files/nolinks/links.json");
    make_folder(dir, "pipe", s);
    stdfs::remove(dir / "files/pipe/meta.json");
    ASSERT_EQ(::mkfifo((dir / "files/pipe/meta.json").c_str(), 0600), 0);
    make_folder(dir, "badsnap", s);
    write_text(dir / "files/badsnap/snapshot.bin", "CVSN\x01");
    Settings small;
    small.max_file_bytes = 10;  // snapshots are capped at twice this
    make_folder(dir, "big", s);
    Store store = open_store(dir, small);
    EXPECT_TRUE(StoreAccess::files(store).empty());
    const auto big = stdfs::file_size(dir / "files/big/snapshot.bin");
    const std::vector<std::string> expected = {
        "skipped file badsnap: the snapshot is cut short",
        "skipped file big: snapshot.bin is " + std::to_string(big) + " bytes, over the 20-byte cap",
        "skipped file nolinks: can't open links.json: No such file or directory",
        "skipped file pipe: can't open meta.json: it isn't a regular file",
    };
    EXPECT_EQ(std::vector<std::string>(store.notices().begin(), store.notices().end()), expected);
}

TEST(FilesStore, BlockedReportsNoticesAndCodes) {
    TempDir tmp;
    const stdfs::path dir = tmp.path();
    stdfs::create_directories(dir);
    write_text(dir / "blocked.json",
               R"(["10.0.0.10", "nonsense", "::ffff:10.0.0.1", "10.0.0.1", "2001:db8::1", "10.0.0.2",
                   "2001:db8::"])");
    write_text(dir / "reports.json",
               R"([{"at": 5, "file": "f", "name": "n", "link": "", "ip": "10.0.0.1", "reason": "spam"}])");
    doc::Session s = new_session();
    Link coded;
    coded.id = "l1";
    coded.hash = "h";
    coded.code = Sealed{"code-1", "aa"};
    make_folder(dir, "f1", s, FolderSpec{.links = {coded}});
    make_folder(dir, "f2", s, FolderSpec{.links = {coded}});
    Store store = open_store(dir);
    std::vector<std::string> blocked;
    for (const auto& ip : StoreAccess::blocked(store).all())
        blocked.push_back(ip.to_string());
    // An IPv6 address is kept as the /64 its clients are known by.
    EXPECT_EQ(blocked, (std::vector<std::string>{"10.0.0.1", "10.0.0.2", "10.0.0.10", "2001:db8::"}));
    EXPECT_TRUE(store.is_blocked(*net::IpAddr::parse("2001:db8::1")));
    ASSERT_EQ(StoreAccess::reports(store).size(), 1u);
    EXPECT_EQ(StoreAccess::reports(store)[0]->reason, "spam");
    EXPECT_TRUE(store.notices().empty());
    EXPECT_EQ(StoreAccess::code_index(store).at("code-1"), (std::set<std::string>{"f1", "f2"}));

    // file_info with and without live data, and of a missing id.
    const FileEntry& e = StoreAccess::files(store).at("f1");
    auto info = store.file_info("f1", e, std::nullopt);
    EXPECT_EQ(info.seq, e.meta.seq);
    EXPECT_EQ(info.people, 0u);
    EXPECT_EQ(info.bytes, e.bytes);
    info = store.file_info("f1", e, FilePresence{42, 3});
    EXPECT_EQ(info.seq, 42u);
    EXPECT_EQ(info.people, 3u);
    EXPECT_EQ(store.file_info("zz", e, std::nullopt).bytes, 0u);

    // Notices keep the newest 200.
    for (int i = 0; i < 201; ++i)
        store.notice("n" + std::to_string(i));
    EXPECT_EQ(store.notices().size(), 200u);
    EXPECT_EQ(store.notices().front(), "n1");
}

TEST(FilesStore, DamagedServerRecordsBecomeNotices) {
    TempDir tmp;
    const stdfs::path dir = tmp.path();
    write_text(dir / "blocked.json", "{");
    write_text(dir / "reports.json", "[1]");
    Store store = open_store(dir);
    ASSERT_EQ(store.notices().size(), 2u);
    EXPECT_TRUE(store.notices()[0].starts_with("blocked.json is damaged (")) << store.notices()[0];
    EXPECT_TRUE(
        store.notices()[1].starts_with("reports.json is damaged (invalid type: integer `1`, expected struct "
                                       "ReportInfo"))
        << store.notices()[1];
    EXPECT_TRUE(StoreAccess::blocked(store).empty());
    EXPECT_TRUE(StoreAccess::reports(store).empty());
}

TEST(FilesStore, StaleTeamLinksAreDroppedWhenServing) {
    TempDir tmp;
    const stdfs::path dir = tmp.path();
    doc::Session s = new_session();
    Link plain;
    plain.id = "p";
    plain.access = doc::Access::Edit;
    plain.hash = "h1";
    Link team_view = plain;
    team_view.id = "t";
    team_view.access = doc::Access::View;
    team_view.team = "tok";
    make_folder(dir, "f", s, FolderSpec{.links = {plain, team_view}});
    {
        Settings settings;
        settings.team_access = doc::Access::View;
        auto store = Store::open_for_serving(dir, settings);
        ASSERT_TRUE(store.ok());
        EXPECT_EQ(StoreAccess::files(*store).at("f").links.size(), 2u);
    }
    Settings settings;
    settings.team_access = doc::Access::Edit;
    {
        // When links.json can't be written the old team link stays, on disk and in memory alike.
        stdfs::create_directories(dir / "files/f/links.json.tmp/blocker");
        auto store = Store::open_for_serving(dir, settings);
        ASSERT_TRUE(store.ok());
        EXPECT_EQ(StoreAccess::files(*store).at("f").links, (std::vector<Link>{plain, team_view}));
        ASSERT_FALSE(store->notices().empty());
        EXPECT_EQ(
            store->notices().back(),
            "file f: its old team links couldn't be removed (Is a directory); they are refused, but would "
            "work again if team_files were set back to their access");
        stdfs::remove_all(dir / "files/f/links.json.tmp");
    }
    auto store = Store::open_for_serving(dir, settings);
    ASSERT_TRUE(store.ok());
    EXPECT_EQ(StoreAccess::files(*store).at("f").links, std::vector<Link>{plain});
    EXPECT_EQ(*decode_record<std::vector<Link>>(read_text(dir / "files/f/links.json")),
              std::vector<Link>{plain});
}

TEST(FilesDisk, CappedReadsAndAtomicWrites) {
    TempDir tmp;
    write_text(tmp / "ten", "0123456789");
    EXPECT_EQ(disk::read_capped(tmp / "ten", 10)->size(), 10u);
    EXPECT_EQ(disk::read_capped(tmp / "ten", 9).error(), "ten is 10 bytes, over the 9-byte cap");
    write_text(tmp / "empty", "");
    EXPECT_TRUE(disk::read_capped(tmp / "empty", 0)->empty());
    EXPECT_EQ(disk::read_capped(tmp / "files/abc/meta.json", 10).error(),
              "can't open meta.json: No such file or directory");
    EXPECT_EQ(disk::read_capped("/dev/zero", 10).error(), "can't open zero: it isn't a regular file");
    EXPECT_EQ(disk::tmp_path("data/server.key"), stdfs::path("data/server.key.tmp"));

    ASSERT_TRUE(disk::write_atomic(tmp / "private", std::string_view("k"), true).ok());
    EXPECT_EQ(mode_of(tmp / "private"), 0600u);
    const mode_t mask = ::umask(0);
    ::umask(mask);
    ASSERT_TRUE(disk::write_atomic(tmp / "public", std::string_view("k"), false).ok());
    EXPECT_EQ(mode_of(tmp / "public"), 0666u & ~mask);

    // A failing rename leaves the old file and the temporary.
    FaultyOps ops;
    ops.add({.call = FaultyOps::Call::Rename, .err = EXDEV});
    auto r = disk::write_atomic(tmp / "public", std::string_view("new"), false, ops);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code, EXDEV);
    EXPECT_EQ(read_text(tmp / "public"), "k");
    EXPECT_EQ(read_text(tmp / "public.tmp"), "new");
    // A failing folder sync fails only a write that requires it.
    FaultyOps sync_fails;
    sync_fails.add({.call = FaultyOps::Call::SyncDir});
    EXPECT_TRUE(disk::write_atomic(tmp / "public", std::string_view("a"), false, sync_fails).ok());
    EXPECT_FALSE(
        disk::write_atomic(tmp / "public", std::string_view("b"), false, sync_fails, fs::DirSync::Required)
            .ok());
    EXPECT_EQ(read_text(tmp / "public"), "b");

    struct Free {
        std::uint64_t avail, frsize, bsize, expected;
    };
    for (const Free& f : std::vector<Free>{
             {10, 4096, 4096, 40960}, {10, 0, 1024, 10240}, {~0ull, 2, 2, ~0ull}, {0, 4096, 4096, 0}}) {
        EXPECT_EQ(disk::free_from(f.avail, f.frsize, f.bsize), f.expected);
    }
    EXPECT_TRUE(disk::free_bytes(tmp.path()).ok());
    EXPECT_EQ(disk::free_bytes(std::string("a\0b", 3)).error().code, EINVAL);
}

// The writes of one file from several threads run one at a time and leave the version decided last, however
// the threads come to them; a turn given back unused holds nothing up.
TEST(FilesDisk, WritesOfOneFileTakeTurns) {
    TempDir tmp;
    // Every sync of a temporary waits a little, counting the writes under way at once.
    struct SlowOps : disk::FileOps {
        std::atomic<int> running{0};
        std::atomic<int> most{0};
        int fsync(int fd) override {
            const int now = ++running;
            int seen = most.load();
            while (now > seen && !most.compare_exchange_weak(seen, now)) {
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            --running;
            return disk::FileOps::fsync(fd);
        }
    } ops;
    auto turns = std::make_shared<WriteTurns>();
    const stdfs::path file = tmp / "meta.json";

    // Decided in order 0..7, written by threads started in the opposite order.
    std::vector<std::shared_ptr<WriteTurns::Turn>> taken;
    for (int i = 0; i < 8; ++i)
        taken.push_back(WriteTurns::take(turns, file));
    auto unused = WriteTurns::take(turns, file);
    std::vector<std::thread> writers;
    for (int i = 7; i >= 0; --i) {
        writers.emplace_back([&, i] { EXPECT_TRUE(taken[i]->write("v" + std::to_string(i), ops).ok()); });
        if (i == 4) unused.reset();
    }
    for (auto& w : writers)
        w.join();
    EXPECT_EQ(read_text(file), "v7");
    EXPECT_EQ(ops.most.load(), 1);

    // Once every turn is over, the next one writes whatever came before it.
    taken.clear();
    EXPECT_TRUE(WriteTurns::take(turns, file)->write("after", ops).ok());
    EXPECT_EQ(read_text(file), "after");
}

TEST(FilesRandom, TokensAndIds) {
    for (int i = 0; i < 50; ++i) {
        const std::string t = *random::token();
        ASSERT_EQ(t.size(), 22u);
        EXPECT_EQ(t.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
                  std::string::npos);
        const std::string h = *random::hex_id();
        ASSERT_EQ(h.size(), 16u);
        EXPECT_EQ(h.find_first_not_of("0123456789abcdef"), std::string::npos);
    }
    EXPECT_NE(*random::u64(), *random::u64());
}

}  // namespace
}  // namespace corvanta::store
