#include "corvanta/server/serve.hpp"
#include "corvanta/base/log_targets.hpp"

#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "corvanta/base/channel.hpp"
#include "corvanta/base/log.hpp"
#include "corvanta/base/utf8.hpp"
#include "corvanta/server/cli/running.hpp"
#include "corvanta/server/config/limits.hpp"
#include "corvanta/server/config/link_address.hpp"
#include "corvanta/store/store.hpp"

namespace corvanta::server {

namespace {

// A failure for want of permission (of the user, a file's mode, a read-only file system) ends with
// kNoPermission, which the service doesn't restart; any other with kFailed, which it does.
StartFailure failure(std::string text, int err) {
    const bool denied = err == EACCES || err == EPERM || err == EROFS;
    return StartFailure{denied ? exit_status::kNoPermission : exit_status::kFailed, std::move(text)};
}

Result<fs::UniqueFd, StartFailure> bind_listener(const SockAddr& addr) {
    const std::string shown = addr.to_string();
    auto cant_listen = [&](int err) {
        return Err{failure("can't listen on " + shown + ": " + fs::sys_error(err).text, err)};
    };
    fs::UniqueFd fd(::socket(addr.v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return cant_listen(errno);
    const int one = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_storage sa{};
    const unsigned len = addr.to_sockaddr(sa);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), len) != 0 || ::listen(fd.get(), 1024) != 0) {
        return cant_listen(errno);
    }
    return fd;
}

// The log set up from CORVANTA_LOG and CORVANTA_LOG_COLOR, with what was wrong in CORVANTA_LOG said
// whatever the filter: it is what explains a log quieter than asked for.
void install_log() {
    auto ignored = log::install_from_env();
    if (!ignored) return;
    for (const auto& item : ignored->items)
        log::write_unfiltered(log::Level::Warn, target::kServer, "CORVANTA_LOG: ignored `" + item + "`");
    if (ignored->no_valid_item)
        log::write_unfiltered(log::Level::Warn, target::kServer,
                              "CORVANTA_LOG has no valid item (a level, or target=level): logging at info");
}

}  // namespace

std::uint64_t raise_open_files_limit() {
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) != 0) return 0;
    if (files.rlim_cur < files.rlim_max) {
        rlimit raised = files;
        raised.rlim_cur = files.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) files = raised;
    }
    return files.rlim_cur == RLIM_INFINITY ? UINT64_MAX : static_cast<std::uint64_t>(files.rlim_cur);
}

std::optional<std::string> open_files_warning(std::uint64_t open_files, std::uint64_t max_connections) {
    const std::uint64_t fit = open_files > kFilesBesideConnections
                                  ? (open_files - kFilesBesideConnections) / kFilesPerConnection
                                  : 0;
    if (fit >= max_connections) return std::nullopt;
    std::string text = "this process may open " + std::to_string(open_files) + " files, enough for about ";
    text +=
        std::to_string(fit) + " connections, fewer than max_connections = " + std::to_string(max_connections);
    text +=
        ": past that, connections and files fail to open; raise the limit (ulimit -n, or LimitNOFILE= in a ";
    text += "service file) or lower max_connections";
    return text;
}

std::uint64_t open_files_reachable() {
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) != 0) return 0;
    return files.rlim_max == RLIM_INFINITY ? UINT64_MAX : static_cast<std::uint64_t>(files.rlim_max);
}

std::vector<std::string> start_warnings(const Config& config, std::uint64_t open_files) {
    std::vector<std::string> out = config.warnings();
    if (auto w = open_files_warning(open_files, config.max_connections)) out.push_back(std::move(*w));
    return out;
}

Result<std::unique_ptr<Hosting>, StartFailure> serve(const Command& command) {
    const Config& config = command.config;
    if (auto valid = config.validate(); !valid)
        return Err{StartFailure{exit_status::kUsage, std::move(valid).error()}};
    store::Settings st = settings(config);
    const auto listen = SockAddr::parse(utf8::trim_white_space(config.listen));
    if (!listen)
        return Err{StartFailure{
            exit_status::kUsage,
            "`listen` must be an address with a port, like 0.0.0.0:" + std::to_string(kDefaultPort)}};
    // A data directory that doesn't exist yet (and the key made in it) is made only once the port is
    // known to be free, so a server that can't listen leaves nothing behind. An existing directory is
    // opened first: a second server on it is told that the directory is in use, whatever its port.
    fs::UniqueFd listener;
    if (std::error_code ec; !std::filesystem::exists(config.data, ec) && !ec)
        listener = CV_TRY(bind_listener(*listen));
    auto opened = store::Store::open_for_serving(config.data, std::move(st));
    if (!opened) return Err{failure(std::move(opened.error().text), opened.error().err)};
    store::Store store = std::move(opened).value();
    for (const auto& n : store.notices())
        log::warn(target::kServer, n);
    // Every connection holds several descriptors: the usual soft limit of 1024 runs out long before
    // max_connections, and then files fail to open as well.
    for (const auto& w : start_warnings(config, raise_open_files_limit()))
        log::warn(target::kServer, w);
    if (!listener) listener = CV_TRY(bind_listener(*listen));
    sockaddr_storage local{};
    socklen_t local_len = sizeof local;
    if (::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&local), &local_len) != 0) {
        return Err{StartFailure{exit_status::kFailed, fs::sys_error(errno).text}};
    }
    const auto bound = SockAddr::from_sockaddr(reinterpret_cast<sockaddr*>(&local));
    if (!bound) return Err{StartFailure{exit_status::kFailed, fs::sys_error(EAFNOSUPPORT).text}};
    if (auto written = Running::write(config.data, *bound); !written)
        return Err{StartFailure{exit_status::kFailed, std::move(written).error()}};
    auto links = link_address(config, *bound);
    if (!links) return Err{StartFailure{exit_status::kUsage, std::move(links).error()}};
    const live::HostingLimits limits = hosting_limits(config);
    const std::size_t files = store.file_count();
    auto hosting = start_hosting(std::move(listener), std::move(store), limits);
    if (!hosting) return Err{StartFailure{exit_status::kFailed, "can't start serving: " + hosting.error()}};
    log::info(target::kServer, "corvanta-server " + std::string(kVersion) + ": " + std::to_string(files) +
                                   " file" + (files == 1 ? "" : "s") + " in " + config.data +
                                   "; listening on " + bound->to_string() + "; links name " + links->text());
    if (bound->is_loopback() && !config.public_url) {
        log::info(target::kServer, "only this machine can connect: listen on 0.0.0.0:" +
                                       std::to_string(bound->port) + " (or behind a reverse proxy) to share");
    }
    return std::move(hosting).value();
}

int serving_run(Command command) {
    // SIGINT, SIGTERM and SIGHUP (its terminal closed, say) all stop the server in order; a hangup
    // ignored by whoever started it (nohup) stays ignored. They are blocked before any thread starts
    // (threads inherit the mask), so a signal that arrives during start-up stays pending until the
    // watcher below takes it.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    struct sigaction hangup {};
    if (::sigaction(SIGHUP, nullptr, &hangup) != 0 || hangup.sa_handler != SIG_IGN)
        sigaddset(&stop_signals, SIGHUP);
    const int masked = ::pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    install_log();
    log::end_with_a_line_on_terminate();

    // The watcher starts before anything else does: without it the signals stay blocked and only
    // SIGKILL would end the server, with nothing saved.
    auto [stop_tx, stop_rx] = unbounded_channel<int>();
    std::string watch_error;
    if (masked != 0) {
        watch_error = fs::sys_error(masked).text;
    } else {
        try {
            std::thread([stop_signals, tx = std::move(stop_tx)]() mutable {
                (void)::pthread_setname_np(::pthread_self(), "signals");
                try {
                    for (;;) {
                        int sig = 0;
                        if (::sigwait(&stop_signals, &sig) == 0 &&
                            (sig == SIGINT || sig == SIGTERM || sig == SIGHUP)) {
                            (void)tx.send(sig);  // a stop already under way ignores it
                        }
                    }
                } catch (...) {
                }
            }).detach();
        } catch (const std::exception& e) {
            watch_error = e.what();
        }
    }
    if (!watch_error.empty()) {
        if (masked == 0) ::pthread_sigmask(SIG_UNBLOCK, &stop_signals, nullptr);
        log::error(target::kServer, "can't watch for stop signals (" + watch_error +
                                        "), so the server couldn't stop in order: not starting");
        return exit_status::kFailed;
    }

    auto hosting = serve(command);
    if (!hosting) {
        log::error(target::kServer, hosting.error().text);
        return hosting.error().status;
    }

    (void)stop_rx.recv();
    log::info(target::kServer, "stopping: saving open files and telling everyone the server is restarting");
    (*hosting)->stop();
    log::info(target::kServer, "stopped");
    { auto drop = std::move(stop_rx); }
    (*hosting)->release();
    return exit_status::kDone;
}

int refuse_start(std::string_view text) {
    install_log();
    log::write_unfiltered(log::Level::Error, target::kServer, text);
    return exit_status::kUsage;
}

}  // namespace corvanta::server
