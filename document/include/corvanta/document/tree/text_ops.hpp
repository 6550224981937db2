// Operations that look inside a text layer's data: counting characters, the effective styling of each
// stretch of text, tidying the runs, and marking the stretches that follow a text style.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvanta/document/records/text.hpp"

namespace corvanta::doc {

// Characters are Unicode scalar values: UTF-8 bytes that are not continuation bytes.
std::uint64_t char_count(std::string_view utf8);
inline std::uint64_t char_count(const TextData& t) {
    return char_count(t.characters);
}

// One stretch of text [start, end) and the style that applies there (the base style or a run's).
struct StyleSegment {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    const TextStyle* style = nullptr;
};

// The segments covering the whole text in order: earlier runs win where runs overlap, gaps take the
// base style, an empty text gives one empty segment.
std::vector<StyleSegment> segments(const TextData& t);

// The style id the segments have in common.
struct CommonStyleId {
    enum class Kind : std::uint8_t { NoCommon, NoneInCommon, Id };
    Kind kind = Kind::NoCommon;
    std::string id;
};
CommonStyleId common_style_id(const TextData& t);

// Drops empty, out-of-text and base-equal runs, cuts runs at the end of the text, sorts them, trims
// overlaps and merges touching runs of equal style.
void normalize_runs(TextData& t);

// Equal font, size, spacing, decoration, case and variations; fills, link and style id don't count.
bool same_look(const TextStyle& a, const TextStyle& b);

// Marks the base style and every run style with the look of `style` as following `id`, then tidies
// the runs.
void apply_text_style(TextData& t, const TextStyle& style, const std::string& id);

}  // namespace corvanta::doc
