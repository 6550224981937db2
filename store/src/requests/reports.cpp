// Reports about files, kept in reports.json for the server's owner.
#include <algorithm>

#include "corvanta/base/log.hpp"
#include "corvanta/base/utf8.hpp"
#include "corvanta/store/store.hpp"
#include "store_internal.hpp"

namespace corvanta::store {

std::optional<std::string> Store::report(std::string_view file, const std::optional<std::string>& link,
                                         const net::IpAddr& address, std::string_view reason) {
    owner_.check("the store");
    settle_flush();
    std::string blanked = blank_text(reason);
    std::string text = utf8::first_chars(utf8::trim_white_space(blanked), kMaxReasonChars);
    if (text.empty()) return std::string("say what is wrong with the file");
    auto it = files_.find(std::string(file));
    if (it == files_.end()) return std::string(text::kNoSuchFile);
    if (!limits_.check(address, LimitKind::Reports, 1, monotonic_()))
        return std::string("too many reports from your address lately: try again in an hour");

    doc::ReportInfo r;
    r.at = now();
    r.file = std::string(file);
    r.name = it->second.meta.name;
    r.link = link.value_or("");
    r.ip = files::address_text(address);
    r.reason = std::move(text);
    reports_.push_back(std::move(r));
    if (reports_.size() > kMaxReports) reports_.erase(reports_.begin(), reports_.end() - kMaxReports);

    auto w = internal::write_file(file_ops(), data_dir_ / "reports.json", layout_record(reports_));
    if (!w.ok()) return "couldn't keep the report: " + w.error();
    CV_LOG_INFO(target::kFiles,
                "event=report file=" + std::string(file) + " ip=" + files::address_text(address));
    return std::nullopt;
}

}  // namespace corvanta::store
