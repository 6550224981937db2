// A text layer's content and formatting: its characters, its base text style, style runs, paragraph
// lists, saved line breaks and text path, and their JSON form.
//
// Every record here is reached only inside a value that its holder has already taken in whole (a text
// layer's node kind, a style's kind), so each is read from buffered content on every road: from a JSON
// value or from document text the input is first buffered, then read by the same content reader. Unit
// enums therefore accept {"name": {}} as well as {"name": null}, and an array longer than a record is
// "invalid length {n}, expected {N} elements in sequence" on every road.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "corvanta/document/records/color.hpp"
#include "corvanta/document/records/paint.hpp"

namespace corvanta::doc {

// ---------------------------------------------------------------- line height and letter spacing

// A line height: automatic, or a number of pixels or a percentage. Also the thickness and offset of a
// decoration line.
struct LineHeight {
    enum class Unit : uint8_t { Auto, Pixels, Percent };
    Unit unit = Unit::Auto;
    double value = 0;  // 0 for Auto

    static LineHeight automatic() { return {}; }
    static LineHeight pixels(double v) { return {Unit::Pixels, v}; }
    static LineHeight percent(double v) { return {Unit::Percent, v}; }
    bool operator==(const LineHeight&) const = default;
};

// Letter spacing: a number of pixels or a percentage; the default is 0 percent.
struct LetterSpacing {
    enum class Unit : uint8_t { Pixels, Percent };
    Unit unit = Unit::Percent;
    double value = 0;

    static LetterSpacing pixels(double v) { return {Unit::Pixels, v}; }
    static LetterSpacing percent(double v) { return {Unit::Percent, v}; }
    bool operator==(const LetterSpacing&) const = default;
};

// ---------------------------------------------------------------- enumerations

enum class TextAlignH : uint8_t { Left, Center, Right, Justified };
enum class TextAlignV : uint8_t { Top, Middle, Bottom };
enum class AutoResize : uint8_t { WidthAndHeight, Height, None, Truncate };
enum class LeadingTrim : uint8_t { None, CapHeight };
enum class Decoration : uint8_t { None, Underline, Strikethrough };
enum class DecorationStyle : uint8_t { Solid, Dotted, Wavy };
enum class TextCase : uint8_t { Original, Upper, Lower, Title, SmallCaps };
enum class ListKind : uint8_t { None, Bulleted, Numbered };

// ---------------------------------------------------------------- text style

// The look of an underline or strikethrough.
struct DecorationLook {
    DecorationStyle style = DecorationStyle::Solid;
    LineHeight thickness;
    LineHeight offset;
    bool skip_ink = false;
    std::optional<Color> color;
    bool operator==(const DecorationLook&) const = default;
};

inline std::string default_font_family() {
    return "Inter";
}
inline std::string default_font_style() {
    return "Regular";
}
inline double default_font_size() {
    return 12.0;
}

// Character formatting: the base style of a text layer, the style of a run, a shared text style.
struct TextStyle {
    std::string font_family = default_font_family();
    std::string font_style = default_font_style();
    double font_size = default_font_size();
    LineHeight line_height;
    LetterSpacing letter_spacing;
    Decoration decoration = Decoration::None;
    std::optional<DecorationLook> decoration_look;
    TextCase text_case = TextCase::Original;
    // None and an empty list are different values.
    std::optional<std::vector<Paint>> fills;
    std::optional<std::string> link;
    std::map<std::string, double> variations;
    std::optional<std::string> style_id;
    bool operator==(const TextStyle&) const = default;
};

// ---------------------------------------------------------------- runs, paragraphs, breaks, paths

// A position in a text: an unsigned integer of the machine's word size, 64 bits wide, which read
// errors name "usize". It is a type apart from `uint64_t` (same width) only so that its codec can say so.
using TextIndex = unsigned long long;
static_assert(sizeof(TextIndex) == sizeof(uint64_t) && !std::is_same_v<TextIndex, uint64_t>,
              "a text position needs a 64-bit type of its own");

// A style over the stretch of text from `start` to `end`. Positions are not checked against the text
// or against each other.
struct StyleRun {
    TextIndex start = 0;
    TextIndex end = 0;
    TextStyle style;
    bool operator==(const StyleRun&) const = default;
};

// One paragraph's list formatting.
struct ParaList {
    ListKind list = ListKind::None;
    uint8_t indent = 0;
    uint32_t start_offset = 0;
    bool operator==(const ParaList&) const = default;
};

// Line breaks saved with the text: where lines start, the width they were made for, and a number that
// ties them to the text they were made for.
struct SavedBreaks {
    std::vector<TextIndex> starts;
    double width = 0;
    uint64_t for_text = 0;
    bool operator==(const SavedBreaks&) const = default;
};

// The path a text is set along; the path data is kept as given.
struct TextPath {
    std::string d;
    double start = 0;
    bool flip = false;
    bool operator==(const TextPath&) const = default;
};

// ---------------------------------------------------------------- text data

// The payload of a text layer. Nothing ties runs, paragraphs, breaks or the line limit to the
// characters: every value is stored as given.
struct TextData {
    std::string characters;
    TextStyle style;
    std::vector<StyleRun> runs;
    AutoResize auto_resize = AutoResize::WidthAndHeight;
    TextAlignH align_h = TextAlignH::Left;
    TextAlignV align_v = TextAlignV::Top;
    double paragraph_spacing = 0;
    double paragraph_indent = 0;
    ListKind list = ListKind::None;
    std::vector<ParaList> paragraphs;
    double list_spacing = 0;
    bool hanging_punctuation = false;
    bool hanging_list = false;
    LeadingTrim leading_trim = LeadingTrim::None;
    uint32_t max_lines = 0;
    std::map<std::string, bool> features;
    std::optional<TextPath> path;
    std::optional<SavedBreaks> saved_breaks;
    bool operator==(const TextData&) const = default;
};

// ---------------------------------------------------------------- JSON support

}  // namespace corvanta::doc
