// Decodes arbitrary bytes as each of the store's record files; whatever decodes must lay out and
// decode back equal, and the laid-out text must never end in a line feed.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "corvanta/store/records/records.hpp"
#include "target.hpp"

namespace {

template <class T>
void round_trip(std::string_view text) {
    auto r = corvanta::store::decode_record<T>(text);
    if (!r.ok()) {
        if (r.error().find(" at line ") == std::string::npos) std::abort();
        return;
    }
    std::string out = corvanta::store::layout_record(*r);
    if (!out.empty() && out.back() == '\n') std::abort();
    auto back = corvanta::store::decode_record<T>(out);
    if (!back.ok() || !(*back == *r)) std::abort();
}

}  // namespace

CORVANTA_FUZZ_TARGET(data, size) {
    if (size == 0) return 0;
    std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    namespace s = corvanta::store;
    switch (data[0] % 7) {
        case 0:
            round_trip<s::Meta>(text);
            break;
        case 1:
            round_trip<std::vector<s::Link>>(text);
            break;
        case 2:
            round_trip<std::vector<s::ReportInfo>>(text);
            break;
        case 3:
            round_trip<std::vector<std::string>>(text);
            break;
        case 4:
            round_trip<std::vector<s::UsageEntry>>(text);
            break;
        case 5:
            round_trip<std::vector<s::WeekActions>>(text);
            break;
        default:
            round_trip<s::Running>(text);
            break;
    }
    return 0;
}
