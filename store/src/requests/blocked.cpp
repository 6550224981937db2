// Blocked addresses: the list the store keeps in blocked.json, and the check of a connecting client.
#include "corvanta/base/log.hpp"
#include "corvanta/base/utf8.hpp"
#include "corvanta/store/store.hpp"
#include "store_internal.hpp"

namespace corvanta::store {

std::vector<std::string> Store::blocked_texts() const {
    owner_.check("the store");
    std::vector<std::string> out;
    out.reserve(blocked_.size());
    for (const auto& ip : blocked_)
        out.push_back(files::address_text(ip));
    return out;
}

bool Store::is_blocked(const net::IpAddr& address) const {
    owner_.check("the store");
    return blocked_.contains(AddrKey::canonical_ip(address));
}

Result<net::IpAddr, std::string> Store::set_blocked(std::string_view text, bool block) {
    owner_.check("the store");
    auto kept = files::blocked_form(text);
    if (!kept) return Err{"`" + std::string(utf8::trim_white_space(text)) + "` isn't an IP address"};
    const net::IpAddr ip = *kept;
    if (block) {
        if (blocked_.contains(ip)) return ip;
        if (blocked_.size() >= kMaxBlocked)
            return Err{"at most " + std::to_string(kMaxBlocked) + " addresses can be blocked"};
        blocked_.insert(ip);
    } else {
        if (!blocked_.contains(ip)) return ip;
        blocked_.erase(ip);
    }
    auto w = internal::write_file(file_ops(), data_dir_ / "blocked.json", layout_record(blocked_texts()));
    if (!w.ok()) return Err{"couldn't keep the blocked addresses: " + w.error()};
    CV_LOG_INFO(target::kFiles,
                std::string("event=") + (block ? "blocked" : "unblocked") + " ip=" + files::address_text(ip));
    return ip;
}

}  // namespace corvanta::store
