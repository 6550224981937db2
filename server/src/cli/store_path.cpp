#include "corvanta/server/cli/store_path.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "corvanta/base/fs.hpp"
#include "corvanta/base/utf8.hpp"
#include "corvanta/server/cli/command.hpp"
#include "corvanta/server/cli/output.hpp"
#include "corvanta/server/cli/running.hpp"
#include "corvanta/server/config/limits.hpp"
#include "corvanta/server/config/link_address.hpp"
#include "corvanta/server/manage_hooks.hpp"
#include "corvanta/store/plugins/directory.hpp"
#include "corvanta/store/store.hpp"

namespace corvanta::server {

std::uint64_t now_secs() {
    return store::now_secs();
}

namespace {

constexpr std::uint64_t kKeyCap = 4096;

Result<SockAddr, std::string> listen_setting(const Config& c) {
    auto a = SockAddr::parse(utf8::trim_white_space(c.listen));
    if (!a)
        return Err{"`listen` must be an address with a port, like 0.0.0.0:" + std::to_string(kDefaultPort)};
    return *a;
}

// Where the lock's holder runs, for the text that keeps the key back. From another PID namespace
// (another container's) the lock table leaves the holder out, and no process here holds the server's end
// of a connection to its address.
store::HolderSight holder_sight(const std::string& data, int fd) {
    const store::HolderSight sight = store::lock_holder_sight(data);
    if (sight == store::HolderSight::Unlisted && store::peer_unseen(fd)) return store::HolderSight::Unseen;
    return sight;
}

// The server key goes only to the process that holds the data directory's lock. server.json can name
// another: the last server's, while a new one starts up or after it stopped with a command holding the
// lock, and its address may since have been taken by anyone. Such an address is still tried, so that
// one nobody listens on fails as before, but nothing is sent over it.
Result<void, std::string> key_may_go(const std::string& data, const Running& running,
                                     const ServerAddress& address) {
    auto owner = store::check_lock_owner(data, running.pid);
    if (owner.ok()) return {};
    store::HolderSight sight = store::HolderSight::Unlisted;
    CV_CHECK(reach_server(address, [&data, &sight](int fd) -> Result<void, std::string> {
        sight = holder_sight(data, fd);
        return {};
    }));
    return Err{key_kept_back(data, owner.error(), address.host, sight)};
}

// The same, once connected: the server may have stopped since, and another process taken its address.
// The key goes only when the connection's other end is a socket of the process that, after that, still
// holds the lock.
PeerCheck key_may_go_over(const std::string& data, const Running& running, const ServerAddress& address) {
    return [&data, &running, &address](int fd) -> Result<void, std::string> {
        auto owner = store::check_peer_holder(fd, running.pid, address.host);
        if (owner.ok()) owner = store::check_lock_owner(data, running.pid);
        if (owner.ok()) return {};
        return Err{key_kept_back(data, owner.error(), address.host, holder_sight(data, fd))};
    };
}

}  // namespace

std::string key_kept_back(const std::string& data, const std::string& why, const std::string& where,
                          store::HolderSight sight) {
    // server.json's number is the server's in its own PID namespace: from another, the process it names
    // is some other one or none, and the lock's holder can't be matched with the connection either.
    if (sight == store::HolderSight::Unseen || sight == store::HolderSight::Nested) {
        return "a server answers at " + where +
               " but its process can't be seen from here (it runs in another PID namespace, such as another "
               "container's): run the command where the server runs, e.g. with `docker exec`; the server key "
               "wasn't sent";
    }
    return "a server is using " + data + " but " + why + ": the server key wasn't sent to " + where;
}

Result<std::string, std::string> read_server_key_file(const std::string& data) {
    const auto path = std::filesystem::path(data) / "server.key";
    fs::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd) {
        const int err = errno;
        return Err{"can't read the server key: " + fs::sys_error(err).text +
                   store::owner_hint(path, data, err)};
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return Err{"can't read the server key: " + fs::sys_error(errno).text};
    if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > kKeyCap) {
        return Err{std::string("can't read the server key: server.key isn't a server key")};
    }
    std::string text(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t got = 0;
    while (got < text.size()) {
        const ssize_t n = ::read(fd.get(), text.data() + got, text.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Err{"can't read the server key: " + fs::sys_error(errno).text};
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    text.resize(got);
    if (!utf8::is_valid(text))
        return Err{std::string("can't read the server key: stream did not contain valid UTF-8")};
    return std::string(utf8::trim_white_space(text));
}

Result<doc::ManageReply, std::string> Command::manage(const doc::ManageRequest& request) const {
    auto opened = store::Store::open(config.data, settings(config));
    if (auto* e = std::get_if<std::string>(&opened)) return Err{std::move(*e)};
    if (auto* s = std::get_if<store::Store>(&opened)) return manage_directly(*s, request);
    // Another process holds the lock: go through the server it runs.
    const Running running = CV_TRY(Running::read(config.data));
    const std::string key = CV_TRY(read_server_key_file(config.data));
    const ServerAddress address = ServerAddress::of(running.listen);
    CV_CHECK(key_may_go(config.data, running, address));
    auto replies =
        CV_TRY(remote_manage(address, key, {request}, key_may_go_over(config.data, running, address)));
    if (replies.empty()) return Err{std::string("the server didn't answer")};
    return std::move(replies.front());
}

Result<doc::DirectoryReply, std::string> Command::plugins(const doc::DirectoryRequest& request) const {
    auto opened = store::Store::open(config.data, settings(config));
    if (auto* e = std::get_if<std::string>(&opened)) return Err{std::move(*e)};
    if (auto* s = std::get_if<store::Store>(&opened)) {
        // The store's lock is held: the directory is loaded and used on this thread alone.
        const store::Settings st = settings(config);
        auto loaded = store::Directory::load(
            s->data_dir(), store::DirectoryLimits{st.max_plugins, st.max_plugin_bytes, st.max_plugins_bytes});
        return loaded.directory.handle(true, request);
    }
    const Running running = CV_TRY(Running::read(config.data));
    const std::string key = CV_TRY(read_server_key_file(config.data));
    const ServerAddress address = ServerAddress::of(running.listen);
    CV_CHECK(key_may_go(config.data, running, address));
    return remote_directory(address, key, request, key_may_go_over(config.data, running, address));
}

Result<std::string, std::string> Command::key(bool rotate) const {
    auto opened = store::Store::open(config.data, settings(config));
    if (auto* e = std::get_if<std::string>(&opened)) return Err{std::move(*e)};
    SockAddr listen;
    std::string key;
    if (auto* s = std::get_if<store::Store>(&opened)) {
        listen = CV_TRY(listen_setting(config));
        if (rotate) {
            key = CV_TRY(s->rotate_server_key());
        } else {
            key = s->server_key();
        }
    } else {
        const Running running = CV_TRY(Running::read(config.data));
        listen = running.listen;
        if (rotate) return Err{std::string("stop the server to replace its key")};
        key = CV_TRY(read_server_key_file(config.data));
    }
    const ServerAddress address = CV_TRY(link_address(config, listen));
    std::string out;
    if (rotate) out += "A new server key: the old one no longer works.\n";
    out += "Publish to this address (in Corvanta: File > Publish to server…):\n";
    out += "  " + address.text() + "?key=" + key + "\n";
    out += "Whoever has it can publish files and manage their links: share it only with people you trust.\n";
    if (config.open_publish) {
        out += "Open to the public: anyone can publish to " + address.text() +
               " without the key (each file gets an owner token).\n";
    }
    return out;
}

Result<ServerAddress, std::string> Command::new_link_address() const {
    std::optional<SockAddr> listen;
    if (auto running = Running::read(config.data)) {
        auto lock = store::lock_data_dir(config.data);
        if (auto* e = std::get_if<store::OpenFailure>(&lock)) return Err{std::move(e->text)};
        if (std::holds_alternative<store::Locked>(lock)) listen = running->listen;
        // A lock that could be taken is released here at once.
    }
    if (!listen) listen = CV_TRY(listen_setting(config));
    return link_address(config, *listen);
}

}  // namespace corvanta::server
