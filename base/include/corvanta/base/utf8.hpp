// UTF-8 text: strict validation, decoding code points, lossy conversion and the Unicode White_Space set.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace corvanta::utf8 {

// Index of the first byte that does not begin a well-formed UTF-8 sequence, or std::nullopt when the
// whole text is valid. Well-formed means: shortest form only (no overlongs), no surrogates
// (U+D800..U+DFFF), nothing above U+10FFFF, no truncated sequence at the end.
std::optional<std::size_t> first_invalid(std::string_view text);

inline bool is_valid(std::string_view text) {
    return !first_invalid(text).has_value();
}

// Decodes the code point starting at `pos` and advances `pos` past it. On an ill-formed sequence
// returns std::nullopt and advances `pos` past its maximal valid prefix (at least one byte), so that a
// caller can resynchronise. `pos` must be below text.size().
std::optional<char32_t> decode_next(std::string_view text, std::size_t& pos);

// Appends the UTF-8 form of `cp`. Surrogates and values above U+10FFFF are written as U+FFFD.
void append(std::string& out, char32_t cp);

// The text with every ill-formed sequence (each maximal invalid subpart) replaced by U+FFFD.
std::string lossy(std::string_view bytes);

// Number of code points in valid UTF-8 text (each ill-formed subpart counts as one).
std::size_t count_code_points(std::string_view text);

// The first `n` code points of a text (each ill-formed subpart counts as one), cut on a boundary.
std::string first_chars(std::string_view text, std::size_t n);

// The code points of valid UTF-8 text, for range-for loops. Ill-formed subparts decode as U+FFFD.
class CodePoints {
  public:
    explicit CodePoints(std::string_view text) : text_(text) {}

    class Iterator {
      public:
        using value_type = char32_t;
        using difference_type = std::ptrdiff_t;

        Iterator() = default;
        Iterator(std::string_view text, std::size_t pos) : text_(text), pos_(pos) { load(); }
        char32_t operator*() const { return cp_; }
        Iterator& operator++() {
            pos_ = next_;
            load();
            return *this;
        }
        Iterator operator++(int) {
            Iterator old = *this;
            ++*this;
            return old;
        }
        // Byte offset of the current code point.
        std::size_t offset() const { return pos_; }
        bool operator==(const Iterator& o) const { return pos_ == o.pos_; }

      private:
        void load() {
            if (pos_ >= text_.size()) {
                pos_ = next_ = text_.size();
                return;
            }
            next_ = pos_;
            cp_ = decode_next(text_, next_).value_or(U'\uFFFD');
        }
        std::string_view text_;
        std::size_t pos_ = 0;
        std::size_t next_ = 0;
        char32_t cp_ = 0;
    };

    Iterator begin() const { return Iterator(text_, 0); }
    Iterator end() const { return Iterator(text_, text_.size()); }

  private:
    std::string_view text_;
};

// Whether `cp` has the Unicode White_Space property (25 code points: U+0009..U+000D, U+0020, U+0085,
// U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
constexpr bool is_white_space(char32_t cp) {
    if (cp <= 0x20) return cp == 0x20 || (cp >= 0x09 && cp <= 0x0D);
    if (cp < 0x85) return false;
    if (cp == 0x85 || cp == 0xA0 || cp == 0x1680) return true;
    if (cp >= 0x2000 && cp <= 0x200A) return true;
    return cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

// `text` without the White_Space characters at both ends. Ill-formed bytes are never trimmed.
std::string_view trim_white_space(std::string_view text);
// `text` without the White_Space characters at its end.
std::string_view trim_white_space_end(std::string_view text);

}  // namespace corvanta::utf8
