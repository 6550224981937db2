// Blocked addresses: the list the store keeps in blocked.json, and the check of a connecting client.
#include "corvanta/base/log.hpp"
#include "corvanta/base/utf8.hpp"
#include "corvanta/store/store.hpp"
#include "store_internal.hpp"

namespace corvanta::store {

namespace {

std::vector<std::string> texts_of(const std::set<IpAddr>& blocked) {
    std::vector<std::string> out;
    out.reserve(blocked.size());
    for (const auto& ip : blocked)
        out.push_back(files::address_text(ip));
    return out;
}

}  // namespace

std::vector<std::string> Store::blocked_texts() const {
    owner_.check("the store");
    return texts_of(blocked_);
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
    if (block && blocked_.size() >= kMaxBlocked && !blocked_.contains(ip))
        return Err{"at most " + std::to_string(kMaxBlocked) + " addresses can be blocked"};
    if (blocked_.contains(ip) == block) return ip;
    auto change = [block, ip](std::set<IpAddr>& blocked) {
        if (block) {
            blocked.insert(ip);
        } else {
            blocked.erase(ip);
        }
    };
    std::set<IpAddr> next = blocked_;
    change(next);
    // The change holds in memory whether or not the list could be written.
    CV_CHECK(replace_then(
        data_dir_ / "blocked.json", layout_record(texts_of(next)),
        [this, change, block, ip](Result<void, std::string> w) -> Result<void, std::string> {
            change(blocked_);
            if (!w.ok()) return Err{"couldn't keep the blocked addresses: " + w.error()};
            CV_LOG_INFO(target::kFiles, std::string("event=") + (block ? "blocked" : "unblocked") +
                                            " ip=" + files::address_text(ip));
            return {};
        }));
    return ip;
}

}  // namespace corvanta::store
