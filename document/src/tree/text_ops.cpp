/*
 * Works out which style covers which characters of a text and keeps the text's override runs tidy.
 * Run bounds count code points, not bytes, so segments and normalize_runs both measure the text
 * first and clip runs to it. common_style_id reads the styles through segments. apply_text_style
 * sets ids and then ends in normalize_runs, because a new id can make a run equal to the base
 * style or to its neighbour.
 */
#include "corvanta/document/tree/text_ops.hpp"

#include <algorithm>

namespace corvanta::doc {

std::uint64_t char_count(std::string_view utf8) {
    std::uint64_t n = 0;
    // UTF-8 continuation bytes look like 10xxxxxx and are left out, so "é" (C3 A9) counts as 1.
    for (unsigned char c : utf8)
        n += (c & 0xC0) != 0x80 ? 1 : 0;
    return n;
}

// The segments point into t's styles, so t must outlive them and keep its runs unchanged
// meanwhile.
std::vector<StyleSegment> segments(const TextData& t) {
    const std::uint64_t n = char_count(t);
    std::vector<const StyleRun*> runs;
    for (const StyleRun& r : t.runs) {
        if (r.start < r.end && r.start < n) runs.push_back(&r);
    }
    std::stable_sort(runs.begin(), runs.end(),
                     [](const StyleRun* a, const StyleRun* b) { return a->start < b->start; });
    std::vector<StyleSegment> out;
    std::uint64_t c = 0;
    for (const StyleRun* r : runs) {
        // On overlap the run that starts first wins: 0..5 then 3..8 yields 0..5 and 5..8.
        const std::uint64_t s = std::max<std::uint64_t>(r->start, c);
        const std::uint64_t e = std::min<std::uint64_t>(r->end, n);
        if (s >= e) continue;
        if (s > c) out.push_back({c, s, &t.style});
        out.push_back({s, e, &r->style});
        c = e;
    }
    // Empty text still gives one segment, 0..0 in the base style, so callers find at least one
    // style.
    if (c < n || out.empty()) out.push_back({c, n, &t.style});
    return out;
}

CommonStyleId common_style_id(const TextData& t) {
    const auto segs = segments(t);
    bool all_absent = true;
    bool all_same = true;
    const std::string* first = nullptr;
    for (const StyleSegment& s : segs) {
        const auto& id = s.style->style_id;
        if (id) {
            all_absent = false;
            if (first == nullptr) {
                first = &*id;
            } else if (*first != *id) {
                all_same = false;
            }
        } else {
            all_same = false;
        }
    }
    // A mix of linked and unlinked segments ends as NoCommon, not NoneInCommon.
    if (all_absent) return {CommonStyleId::Kind::NoneInCommon, {}};
    if (all_same && first != nullptr) return {CommonStyleId::Kind::Id, *first};
    return {CommonStyleId::Kind::NoCommon, {}};
}

void normalize_runs(TextData& t) {
    const std::uint64_t n = char_count(t);
    std::vector<StyleRun> runs;
    for (StyleRun& r : t.runs) {
        if (r.start >= r.end || r.start >= n || r.style == t.style) continue;
        r.end = std::min<std::uint64_t>(r.end, n);
        runs.push_back(std::move(r));
    }
    std::stable_sort(runs.begin(), runs.end(),
                     [](const StyleRun& a, const StyleRun& b) { return a.start < b.start; });
    std::vector<StyleRun> out;
    for (StyleRun& r : runs) {
        if (!out.empty()) {
            StyleRun& prev = out.back();
            // Two runs of one style, 0..4 and 2..6, become 0..4 and 4..6 here and merge into 0..6
            // below.
            if (prev.end > r.start) r.start = prev.end;
            if (r.start >= r.end) continue;
            if (prev.end == r.start && prev.style == r.style) {
                prev.end = r.end;
                continue;
            }
        }
        out.push_back(std::move(r));
    }
    t.runs = std::move(out);
}

// style_id isn't compared, so a style already linked to another id can still match and be
// relinked.
bool same_look(const TextStyle& a, const TextStyle& b) {
    auto same_line_height = [](const LineHeight& x, const LineHeight& y) {
        if (x.unit != y.unit) return false;
        return x.unit == LineHeight::Unit::Auto || x.value == y.value;
    };
    return a.font_family == b.font_family && a.font_style == b.font_style && a.font_size == b.font_size &&
           same_line_height(a.line_height, b.line_height) && a.letter_spacing == b.letter_spacing &&
           a.decoration == b.decoration && a.decoration_look == b.decoration_look &&
           a.text_case == b.text_case && a.variations == b.variations;
}

void apply_text_style(TextData& t, const TextStyle& style, const std::string& id) {
    if (same_look(t.style, style)) t.style.style_id = id;
    for (StyleRun& r : t.runs) {
        if (same_look(r.style, style)) r.style.style_id = id;
    }
    normalize_runs(t);
}

}  // namespace corvanta::doc
