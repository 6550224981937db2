#include "corvanta/store/library/stats.hpp"

#include <algorithm>

#include "corvanta/base/utf8.hpp"

namespace corvanta::store {

namespace {

bool dropped(char32_t c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x061C || c == 0x200E || c == 0x200F ||
           (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

template <class K>
std::vector<std::pair<K, std::uint32_t>> clean_pairs(std::vector<std::pair<K, std::uint32_t>> pairs) {
    std::vector<std::pair<K, std::uint32_t>> kept;
    kept.reserve(std::min(pairs.size(), library::kMaxPairsSorted));
    for (auto& p : pairs) {
        if (p.second == 0) continue;
        if (kept.size() == library::kMaxPairsSorted) break;
        kept.push_back(std::move(p));
    }
    std::sort(kept.begin(), kept.end());
    kept.erase(std::unique(kept.begin(), kept.end(),
                           [](const auto& a, const auto& b) { return a.first == b.first; }),
               kept.end());
    if (kept.size() > library::kMaxPairsKept) kept.resize(library::kMaxPairsKept);
    return kept;
}

}  // namespace

std::string tidy_text(std::string_view text, std::size_t n) {
    std::string out;
    std::size_t kept = 0;
    std::size_t pos = 0;
    while (pos < text.size() && kept < n) {
        std::size_t start = pos;
        auto cp = utf8::decode_next(text, pos);
        if (!cp) continue;  // not text: nothing to keep
        if (dropped(*cp)) continue;
        out.append(text.substr(start, pos - start));
        ++kept;
    }
    return out;
}

namespace library {

std::uint64_t week_start(std::uint64_t t) {
    if (t > 185480451503999) return 0;
    const std::uint64_t days = t / 86400;
    // 1970-01-01 was a Thursday: three days after a Monday.
    const std::uint64_t since_monday = (days + 3) % 7;
    if (days < since_monday) return 0;  // before the first Monday of the era
    return (days - since_monday) * 86400;
}

std::vector<std::pair<std::uint64_t, std::uint32_t>> clean_ids(
    std::vector<std::pair<std::uint64_t, std::uint32_t>> pairs) {
    return clean_pairs(std::move(pairs));
}

std::vector<std::pair<std::string, std::uint32_t>> clean_names(
    std::vector<std::pair<std::string, std::uint32_t>> pairs) {
    return clean_pairs(std::move(pairs));
}

std::string clean_subscriber(std::string_view text) {
    return tidy_text(utf8::trim_white_space(text), 256);
}

}  // namespace library
}  // namespace corvanta::store
