// Reports about files, kept in reports.json for the server's owner.
#include <algorithm>

#include "corvanta/base/log.hpp"
#include "corvanta/base/utf8.hpp"
#include "corvanta/store/store.hpp"
#include "store_internal.hpp"

namespace corvanta::store {

// An empty optional in the reply means the report was taken; a text in it is the refusal. The
// reason and the file id are checked before limits_ is asked, so a blank reason or an unknown file
// returns without reaching the limiter.
WithWrite<std::optional<std::string>> Store::report(std::string_view file,
                                                    const std::optional<std::string>& link,
                                                    const net::IpAddr& address, std::string_view reason) {
    owner_.check("the store");
    expect_flush_landed(kRequestBeforeFlushLanded);
    std::string blanked = blank_text(reason);
    // White space is trimmed before the cut, so leading blanks don't use up the kMaxReasonChars
    // characters.
    std::string text = utf8::first_chars(utf8::trim_white_space(blanked), kMaxReasonChars);
    using Reply = WithWrite<std::optional<std::string>>;
    if (text.empty()) return Reply{"say what is wrong with the file"};
    auto it = files_.find(file);
    if (it == files_.end()) return Reply{std::string(text::kNoSuchFile)};
    if (!limits_.check(address, LimitKind::Reports, 1, monotonic_()))
        return Reply{"too many reports from your address lately: try again in an hour"};

    doc::ReportInfo r;
    r.at = now();
    r.file = std::string(file);
    r.name = it->second.meta.name;
    r.link = link.value_or("");
    r.ip = files::address_text(address);
    r.reason = std::move(text);
    using Reports = std::vector<std::shared_ptr<const doc::ReportInfo>>;
    auto keep = [](Reports& reports, std::shared_ptr<const doc::ReportInfo> report) {
        reports.push_back(std::move(report));
        // The oldest reports stand at the front and go first. With a limit of 1,000, the 1,001st
        // report makes end() - 1,000 point at the second entry, so just the first is erased.
        if (reports.size() > kMaxReports) reports.erase(reports.begin(), reports.end() - kMaxReports);
    };
    auto made = std::make_shared<const doc::ReportInfo>(std::move(r));
    // The write gets its own list, which shares the reports through their pointers. When the write
    // ends, the report is added to reports_ as it is by then, so reports that came in meanwhile
    // aren't lost to this older copy.
    Reports kept = reports_;
    keep(kept, made);
    // Laid out by the thread that writes it: 1,000 reports take milliseconds. The report is kept in memory
    // whether or not the list could be written.
    auto written = replace_laid_out(
        data_dir_ / "reports.json",
        [kept = std::move(kept)] { return layout_record(internal::copies_of(kept)); },
        [this, keep, made = std::move(made),
         line = "event=report file=" + std::string(file) + " ip=" + files::address_text(address)](
            Result<void, std::string> w) mutable -> Result<void, std::string> {
            keep(reports_, std::move(made));
            if (!w.ok()) return Err{"couldn't keep the report: " + w.error()};
            CV_LOG_INFO(target::kFiles, line);
            return {};
        });
    if (!written.ok()) return Reply{std::move(written).error()};
    // The pointer may be null, so it is tested before the answer is attached to it.
    if (written.value()) written.value()->answer = doc::ServerMessage::Reported{std::nullopt};
    return Reply{std::nullopt, std::move(written).value()};
}

}  // namespace corvanta::store
