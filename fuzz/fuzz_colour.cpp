// Colour texts: parse_colour and its steps must never crash, and every colour they give must be a
// valid colour whose hex text reads back as itself.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "corvanta/document/records/json/color.hpp"
#include "corvanta/json/mapping.hpp"
#include "target.hpp"

namespace {

void check_valid(const corvanta::doc::Color& c) {
    for (float v : {c.r, c.g, c.b, c.a})
        if (!(v >= 0.0f && v <= 1.0f)) std::abort();
}

void check_hex_round_trip(const corvanta::doc::Color& c) {
    using namespace corvanta::doc;
    const std::string hex = format_colour_hex(c);
    if (hex.size() != 7 && hex.size() != 9) std::abort();
    auto back = parse_hex_colour(hex);
    if (!back) std::abort();
    if (format_colour_hex(*back) != hex) std::abort();
    if (parse_colour(hex) != back) std::abort();
}

}  // namespace

CORVANTA_FUZZ_TARGET(data, size) {
    using namespace corvanta::doc;
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    auto c = parse_colour(text);
    if (c) {
        check_valid(*c);
        check_hex_round_trip(*c);
    }
    if (auto h = parse_hex_colour(text)) {
        check_valid(*h);
        // A hex colour without "#" is also a colour text, unless it opens with "#" twice or so.
        check_hex_round_trip(*h);
    }
    if (auto n = named_colour(text)) check_valid(*n);
    (void)colour_args(text);

    // The colour's JSON form: any text, as a whole JSON document.
    auto j = corvanta::json::from_text<Color>(text);
    if (j) {
        check_valid(*j);
        auto again = corvanta::json::from_text<Color>(corvanta::json::to_text(*j));
        if (!again || !(*again == *j)) std::abort();
    }

    // The conversions with whatever numbers the input spells.
    if (size >= 12) {
        float f[3];
        std::memcpy(f, data, sizeof f);
        check_valid(hsl_to_rgb(f[0], f[1], f[2]));
        check_valid(lch_to_srgb(f[0], f[1], f[2]));
        check_valid(oklch_to_srgb(f[0], f[1], f[2]));
        Color raw{f[0], f[1], f[2], f[0]};
        (void)format_colour_hex(raw);
    }
    return 0;
}
