#include "corvanta/server/cli/running.hpp"

#include <unistd.h>

#include <filesystem>

#include "corvanta/base/fs.hpp"
#include "corvanta/store/records/records.hpp"

namespace corvanta::server {

namespace {
constexpr std::uint64_t kRunningCap = 65536;
}

std::string Running::text(const SockAddr& listen, std::uint32_t pid) {
    return "{\n  \"listen\": \"" + listen.to_string() + "\",\n  \"pid\": " + std::to_string(pid) + "\n}";
}

Result<void, std::string> Running::write(const std::string& data, const SockAddr& listen) {
    const auto path = std::filesystem::path(data) / "server.json";
    auto r = fs::write_atomic(path, text(listen, static_cast<std::uint32_t>(::getpid())), false);
    if (!r) return Err{"can't write server.json: " + r.error().text};
    return {};
}

Result<Running, std::string> Running::read(const std::string& data) {
    const auto path = std::filesystem::path(data) / "server.json";
    auto bytes = fs::read_capped(path, kRunningCap);
    if (!bytes) return Err{"a server is using " + data + " but " + bytes.error()};
    const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    auto record = store::decode_record<store::Running>(text);
    if (!record) return Err{"server.json is damaged (" + record.error() + ")"};
    const auto addr = SockAddr::parse(record->listen);
    if (!addr) return Err{std::string("server.json is damaged (invalid socket address syntax)")};
    return Running{addr->unspecified_to_loopback(), record->pid};
}

}  // namespace corvanta::server
