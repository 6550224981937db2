/*
 * Keeps server.json in the data directory, which tells other commands the address a server listens
 * on and its process id. `Running::write` stores the record laid out by `Running::text`, and
 * `Running::read` loads it again with an address that can be connected to. Both directions pass
 * through the SockAddr codec below.
 */
#include "corvanta/server/cli/running.hpp"

#include <unistd.h>

#include <filesystem>

#include "corvanta/base/fs.hpp"
#include "corvanta/json/mapping.hpp"
#include "corvanta/store/records/records.hpp"

namespace corvanta::server {

namespace {

constexpr std::uint64_t kRunningCap = store::kRunningCap;

// The record as the file holds it: `listen` is read as a socket address, so an address that doesn't
// parse is reported with its place in the file like every other fault.
using RunningFile = store::RunningRecord<SockAddr>;

}  // namespace

}  // namespace corvanta::server

namespace corvanta::json {

// Must be declared before `text` and `read` use `RunningFile`, which is why namespace server is
// closed and opened again around it.
template <>
struct Codec<server::SockAddr> {
    static constexpr std::string_view kInvalid = "invalid socket address syntax";
    static Res<server::SockAddr> from(const std::string& text) {
        auto a = server::SockAddr::parse(text);
        if (!a) return Err{Error{std::string(kInvalid)}};
        return *a;
    }
    static Res<server::SockAddr> read(const Value& v) { return from(CV_TRY(Codec<std::string>::read(v))); }
    static Res<server::SockAddr> read(const Content& c, Ctx ctx) {
        return from(CV_TRY(Codec<std::string>::read(c, ctx)));
    }
    static Res<server::SockAddr> read(TextReader& r) { return from(CV_TRY(Codec<std::string>::read(r))); }
    template <class W>
    static void write(const server::SockAddr& a, W& w) {
        w.string(a.to_string());
    }
};

}  // namespace corvanta::json

namespace corvanta::server {

std::string Running::text(const SockAddr& listen, std::uint32_t pid) {
    return store::layout_record(RunningFile{listen, pid});
}

Result<void, std::string> Running::write(const std::string& data, const SockAddr& listen) {
    const auto path = std::filesystem::path(data) / "server.json";
    // Records the calling process's id, so the server itself must make this call. The atomic write
    // means a reader finds either the old record or the new one, not half of one.
    auto r = fs::write_atomic(path, text(listen, static_cast<std::uint32_t>(::getpid())), false);
    if (!r) return Err{"can't write server.json: " + r.error().text};
    return {};
}

Result<Running, std::string> Running::read(const std::string& data) {
    const auto path = std::filesystem::path(data) / "server.json";
    auto bytes = fs::read_capped(path, kRunningCap);
    if (!bytes) return Err{"a server is using " + data + " but " + bytes.error()};
    // Only a view: `bytes` has to live until parsing is done.
    const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    auto record = json::from_text<RunningFile>(text);
    if (!record.ok()) return Err{"server.json is damaged (" + record.error().fmt() + ")"};
    return Running{record->listen.unspecified_to_loopback(), record->pid};
}

}  // namespace corvanta::server
