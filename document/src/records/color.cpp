// The colour-text grammar and the conversions from HSL, CIE LCH and OKLCH to sRGB.
#include "corvanta/document/records/json/color.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "corvanta/base/utf8.hpp"

namespace corvanta::doc {

namespace {

// Turns colour text into a Color with components in 0 to 1, and writes such a colour back as hex
// digits. parse_colour trims and lowercases the text, then tries the hash form, the function
// forms, "transparent", bare hex digits and the name table in that order. A function form splits
// its arguments with colour_args, reads them with read_f32 and passes them through a conversion.
// Both LCH conversions build a triple of linear light and let gamut_map lower the chroma until it
// fits sRGB. Text that cannot be read gives an empty optional.
struct NamedColour {
    std::string_view name;
    uint8_t r, g, b;
};

// The CSS named colours, sorted by name in byte order.
constexpr NamedColour kNamed[] = {
    {"aliceblue", 240, 248, 255},
    {"antiquewhite", 250, 235, 215},
    {"aqua", 0, 255, 255},
    {"aquamarine", 127, 255, 212},
    {"azure", 240, 255, 255},
    {"beige", 245, 245, 220},
    {"bisque", 255, 228, 196},
    {"black", 0, 0, 0},
    {"blanchedalmond", 255, 235, 205},
    {"blue", 0, 0, 255},
    {"blueviolet", 138, 43, 226},
    {"brown", 165, 42, 42},
    {"burlywood", 222, 184, 135},
    {"cadetblue", 95, 158, 160},
    {"chartreuse", 127, 255, 0},
    {"chocolate", 210, 105, 30},
    {"coral", 255, 127, 80},
    {"cornflowerblue", 100, 149, 237},
    {"cornsilk", 255, 248, 220},
    {"crimson", 220, 20, 60},
    {"cyan", 0, 255, 255},
    {"darkblue", 0, 0, 139},
    {"darkcyan", 0, 139, 139},
    {"darkgoldenrod", 184, 134, 11},
    {"darkgray", 169, 169, 169},
    {"darkgreen", 0, 100, 0},
    {"darkgrey", 169, 169, 169},
    {"darkkhaki", 189, 183, 107},
    {"darkmagenta", 139, 0, 139},
    {"darkolivegreen", 85, 107, 47},
    {"darkorange", 255, 140, 0},
    {"darkorchid", 153, 50, 204},
    {"darkred", 139, 0, 0},
    {"darksalmon", 233, 150, 122},
    {"darkseagreen", 143, 188, 143},
    {"darkslateblue", 72, 61, 139},
    {"darkslategray", 47, 79, 79},
    {"darkslategrey", 47, 79, 79},
    {"darkturquoise", 0, 206, 209},
    {"darkviolet", 148, 0, 211},
    {"deeppink", 255, 20, 147},
    {"deepskyblue", 0, 191, 255},
    {"dimgray", 105, 105, 105},
    {"dimgrey", 105, 105, 105},
    {"dodgerblue", 30, 144, 255},
    {"firebrick", 178, 34, 34},
    {"floralwhite", 255, 250, 240},
    {"forestgreen", 34, 139, 34},
    {"fuchsia", 255, 0, 255},
    {"gainsboro", 220, 220, 220},
    {"ghostwhite", 248, 248, 255},
    {"gold", 255, 215, 0},
    {"goldenrod", 218, 165, 32},
    {"gray", 128, 128, 128},
    {"green", 0, 128, 0},
    {"greenyellow", 173, 255, 47},
    {"grey", 128, 128, 128},
    {"honeydew", 240, 255, 240},
    {"hotpink", 255, 105, 180},
    {"indianred", 205, 92, 92},
    {"indigo", 75, 0, 130},
    {"ivory", 255, 255, 240},
    {"khaki", 240, 230, 140},
    {"lavender", 230, 230, 250},
    {"lavenderblush", 255, 240, 245},
    {"lawngreen", 124, 252, 0},
    {"lemonchiffon", 255, 250, 205},
    {"lightblue", 173, 216, 230},
    {"lightcoral", 240, 128, 128},
    {"lightcyan", 224, 255, 255},
    {"lightgoldenrodyellow", 250, 250, 210},
    {"lightgray", 211, 211, 211},
    {"lightgreen", 144, 238, 144},
    {"lightgrey", 211, 211, 211},
    {"lightpink", 255, 182, 193},
    {"lightsalmon", 255, 160, 122},
    {"lightseagreen", 32, 178, 170},
    {"lightskyblue", 135, 206, 250},
    {"lightslategray", 119, 136, 153},
    {"lightslategrey", 119, 136, 153},
    {"lightsteelblue", 176, 196, 222},
    {"lightyellow", 255, 255, 224},
    {"lime", 0, 255, 0},
    {"limegreen", 50, 205, 50},
    {"linen", 250, 240, 230},
    {"magenta", 255, 0, 255},
    {"maroon", 128, 0, 0},
    {"mediumaquamarine", 102, 205, 170},
    {"mediumblue", 0, 0, 205},
    {"mediumorchid", 186, 85, 211},
    {"mediumpurple", 147, 112, 219},
    {"mediumseagreen", 60, 179, 113},
    {"mediumslateblue", 123, 104, 238},
    {"mediumspringgreen", 0, 250, 154},
    {"mediumturquoise", 72, 209, 204},
    {"mediumvioletred", 199, 21, 133},
    {"midnightblue", 25, 25, 112},
    {"mintcream", 245, 255, 250},
    {"mistyrose", 255, 228, 225},
    {"moccasin", 255, 228, 181},
    {"navajowhite", 255, 222, 173},
    {"navy", 0, 0, 128},
    {"oldlace", 253, 245, 230},
    {"olive", 128, 128, 0},
    {"olivedrab", 107, 142, 35},
    {"orange", 255, 165, 0},
    {"orangered", 255, 69, 0},
    {"orchid", 218, 112, 214},
    {"palegoldenrod", 238, 232, 170},
    {"palegreen", 152, 251, 152},
    {"paleturquoise", 175, 238, 238},
    {"palevioletred", 219, 112, 147},
    {"papayawhip", 255, 239, 213},
    {"peachpuff", 255, 218, 185},
    {"peru", 205, 133, 63},
    {"pink", 255, 192, 203},
    {"plum", 221, 160, 221},
    {"powderblue", 176, 224, 230},
    {"purple", 128, 0, 128},
    {"rebeccapurple", 102, 51, 153},
    {"red", 255, 0, 0},
    {"rosybrown", 188, 143, 143},
    {"royalblue", 65, 105, 225},
    {"saddlebrown", 139, 69, 19},
    {"salmon", 250, 128, 114},
    {"sandybrown", 244, 164, 96},
    {"seagreen", 46, 139, 87},
    {"seashell", 255, 245, 238},
    {"sienna", 160, 82, 45},
    {"silver", 192, 192, 192},
    {"skyblue", 135, 206, 235},
    {"slateblue", 106, 90, 205},
    {"slategray", 112, 128, 144},
    {"slategrey", 112, 128, 144},
    {"snow", 255, 250, 250},
    {"springgreen", 0, 255, 127},
    {"steelblue", 70, 130, 180},
    {"tan", 210, 180, 140},
    {"teal", 0, 128, 128},
    {"thistle", 216, 191, 216},
    {"tomato", 255, 99, 71},
    {"turquoise", 64, 224, 208},
    {"violet", 238, 130, 238},
    {"wheat", 245, 222, 179},
    {"white", 255, 255, 255},
    {"whitesmoke", 245, 245, 245},
    {"yellow", 255, 255, 0},
    {"yellowgreen", 154, 205, 50},
};
// Catches an entry lost or added by accident; a deliberate change to the table has to change this
// count too.
static_assert(std::size(kNamed) == 148);

// The strict comparison of neighbours refuses a repeated name as well as a misplaced one. The
// binary search in named_colour depends on this order.
constexpr bool sorted_table() {
    for (size_t i = 1; i < std::size(kNamed); ++i)
        if (!(kNamed[i - 1].name < kNamed[i].name)) return false;
    return true;
}
static_assert(sorted_table());

// Dividing by 255 maps 255 to exactly 1 and 51 to 0.2. Nothing is clamped here, so callers must
// pass values from 0 to 255.
Color from_bytes(unsigned r, unsigned g, unsigned b, unsigned a = 255) {
    return Color{static_cast<float>(r) / 255.0f, static_cast<float>(g) / 255.0f,
                 static_cast<float>(b) / 255.0f, static_cast<float>(a) / 255.0f};
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool starts_with(std::string_view s, std::string_view p) {
    // substr shortens the count when s is shorter than p, so a short s simply compares unequal.
    return s.substr(0, p.size()) == p;
}
bool ends_with(std::string_view s, std::string_view p) {
    // The size test has to come first: without it the unsigned subtraction would wrap and substr
    // would throw.
    return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

// Folds only a to lower case, so b must already be lower case.
bool ascii_ieq(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (x != b[i]) return false;
    }
    return true;
}

// The White_Space character starting at byte i of valid or invalid text: its length, or 0.
size_t white_space_at(std::string_view s, size_t i) {
    size_t pos = i;
    // decode_next moves pos past the character it reads, so the difference from i is a length in
    // bytes, which is more than 1 for a space outside ASCII.
    auto cp = utf8::decode_next(s, pos);
    if (cp && utf8::is_white_space(*cp)) return pos - i;
    return 0;
}

// The decimal exponent of a number's leading significant digit (value ~ d.ddd x 10^E), for numbers
// that overflow or underflow every float type. `digits` holds the mantissa with its point.
long long leading_exponent(std::string_view mantissa, long long exponent) {
    long long before_point = 0;
    bool seen_point = false;
    long long first_nonzero = -1;  // index among the digits
    long long idx = 0;
    for (char c : mantissa) {
        if (c == '.') {
            seen_point = true;
            continue;
        }
        if (!seen_point) ++before_point;
        if (c != '0' && first_nonzero < 0) first_nonzero = idx;
        ++idx;
    }
    // An all-zero mantissa has no leading digit; the lowest value makes read_f32 settle on zero
    // whatever the written exponent.
    if (first_nonzero < 0) return std::numeric_limits<long long>::min();
    // For "12.5" with exponent 3 this is 2 - 0 - 1 + 3 = 4, as in 1.25 x 10^4. For "0.00123" it is
    // 1 - 3 - 1 + 0 = -3.
    return before_point - first_nonzero - 1 + exponent;
}

// A number token as a 32-bit float: [sign] digits [. digits] [e [sign] digits], or [sign] inf,
// infinity, nan in any case. Too large a magnitude reads as an infinity.
std::optional<float> read_f32(std::string_view t) {
    bool neg = false;
    if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
        neg = t[0] == '-';
        // The sign is taken off by hand because from_chars does not accept a leading plus. A
        // second sign then fails the digit scan below.
        t.remove_prefix(1);
    }
    if (ascii_ieq(t, "inf") || ascii_ieq(t, "infinity")) {
        return neg ? -std::numeric_limits<float>::infinity() : std::numeric_limits<float>::infinity();
    }
    if (ascii_ieq(t, "nan")) {
        return neg ? -std::numeric_limits<float>::quiet_NaN() : std::numeric_limits<float>::quiet_NaN();
    }
    // The grammar is checked by hand first, since from_chars would stop at the first character it
    // cannot use and still report success for what came before.
    size_t i = 0;
    size_t int_digits = 0;
    size_t frac_digits = 0;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9')
        ++i, ++int_digits;
    if (i < t.size() && t[i] == '.') {
        ++i;
        while (i < t.size() && t[i] >= '0' && t[i] <= '9')
            ++i, ++frac_digits;
    }
    // Digits on one side of the point are enough: "5." and ".5" pass, "." and the empty token
    // fail.
    if (int_digits + frac_digits == 0) return std::nullopt;
    size_t mantissa_end = i;
    long long exponent = 0;
    if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
        ++i;
        bool eneg = false;
        if (i < t.size() && (t[i] == '+' || t[i] == '-')) {
            eneg = t[i] == '-';
            ++i;
        }
        size_t exp_digits = 0;
        while (i < t.size() && t[i] >= '0' && t[i] <= '9') {
            // Stops adding digits once the exponent reaches 1000000000, so a long run of digits
            // cannot overflow it. The remaining digits are still consumed and checked.
            if (exponent < 1000000000) exponent = exponent * 10 + (t[i] - '0');
            ++i;
            ++exp_digits;
        }
        if (exp_digits == 0) return std::nullopt;
        if (eneg) exponent = -exponent;
    }
    // Leftover text, such as the unit in "10px", makes the whole token fail.
    if (i != t.size()) return std::nullopt;

    float out = 0;
    auto res = std::from_chars(t.data(), t.data() + t.size(), out, std::chars_format::general);
    // On a range error from_chars leaves out unchanged and does not say whether the number was too
    // large or too small, so the code below has to work that out.
    if (res.ec == std::errc() && res.ptr == t.data() + t.size()) return neg ? -out : out;
    // Out of the float range: decide by the magnitude.
    long long e10 = leading_exponent(t.substr(0, mantissa_end), exponent);
    // Far outside the float range the sign of the exponent settles it: "1e99999" becomes infinity
    // and "1e-99999" becomes zero.
    float mag = e10 > 0 ? std::numeric_limits<float>::infinity() : 0.0f;
    // Near the float range a double can still hold the value, so a tiny number such as "1e-42"
    // gets its nearest subnormal float instead of zero.
    if (e10 > -60 && e10 < 60) {
        double d = 0;
        auto dres = std::from_chars(t.data(), t.data() + t.size(), d, std::chars_format::general);
        if (dres.ec == std::errc()) {
            // 2^128 - 2^103 lies half way between the largest float and 2^128. From there up,
            // rounding to nearest gives infinity, which is chosen explicitly rather than left to
            // the cast.
            static const double limit = std::ldexp(1.0, 128) - std::ldexp(1.0, 103);
            mag = d >= limit ? std::numeric_limits<float>::infinity() : static_cast<float>(d);
        }
    }
    return neg ? -mag : mag;
}

// A number, or one ending in a single "%" divided by 100.
std::optional<float> read_percent_or_number(std::string_view t) {
    if (ends_with(t, "%")) {
        // Only one sign is removed, so "50%" gives 0.5 while "50%%" leaves "50%" and fails in
        // read_f32.
        auto v = read_f32(t.substr(0, t.size() - 1));
        if (!v) return std::nullopt;
        return *v / 100.0f;
    }
    return read_f32(t);
}

// Each channel chooses its own scale: a percentage is a fraction of 1 and a plain number a
// fraction of 255, so the arguments "100%, 0, 51" give 1, 0 and 0.2.
std::optional<Color> rgb_form(std::string_view args) {
    auto toks = colour_args(args);
    if (!toks || toks->size() < 3 || toks->size() > 4) return std::nullopt;
    const auto& t = *toks;
    float alpha = 1.0f;
    if (t.size() == 4) {
        auto a = read_percent_or_number(t[3]);
        // An infinite or NaN alpha refuses the whole colour, whereas a channel may be either:
        // clamp_component later turns positive infinity into 1 and NaN into 0.
        if (!a || !std::isfinite(*a)) return std::nullopt;
        alpha = *a;
    }
    float ch[3];
    for (size_t i = 0; i < 3; ++i) {
        if (ends_with(t[i], "%")) {
            auto v = read_percent_or_number(t[i]);
            if (!v) return std::nullopt;
            ch[i] = *v;
        } else {
            auto v = read_f32(t[i]);
            if (!v) return std::nullopt;
            ch[i] = *v / 255.0f;
        }
    }
    return Color{clamp_component(ch[0]), clamp_component(ch[1]), clamp_component(ch[2]),
                 clamp_component(alpha)};
}

// Removes every repeat of the suffix and leaves a token without it untouched, so hsl_form reads
// "50", "50%" and "50%%" alike. The suffix must not be empty, or the loop would never end.
std::string_view strip_all(std::string_view t, std::string_view suffix) {
    while (ends_with(t, suffix))
        t.remove_suffix(suffix.size());
    return t;
}

std::optional<Color> hsl_form(std::string_view args) {
    auto toks = colour_args(args);
    if (!toks || toks->size() < 3 || toks->size() > 4) return std::nullopt;
    const auto& t = *toks;
    auto h = read_f32(strip_all(t[0], "deg"));
    auto s = read_f32(strip_all(t[1], "%"));
    auto l = read_f32(strip_all(t[2], "%"));
    if (!h || !s || !l) return std::nullopt;
    // Saturation and lightness are percentages with or without the sign, so a plain "1" means 0.01
    // and not full strength.
    float sat = *s / 100.0f;
    float light = *l / 100.0f;
    if (!std::isfinite(*h) || !std::isfinite(sat) || !std::isfinite(light)) return std::nullopt;
    float alpha = 1.0f;
    if (t.size() == 4) {
        auto a = read_percent_or_number(t[3]);
        if (!a || !std::isfinite(*a)) return std::nullopt;
        alpha = *a;
    }
    Color c = hsl_to_rgb(*h, sat, light);
    // hsl_to_rgb returns an opaque colour, so alpha has to be written after the conversion.
    c.a = clamp_component(alpha);
    return c;
}

// Lightness or chroma of the LCH forms: "none", a percentage of the scale, or a plain number.
std::optional<float> lch_amount(std::string_view t, float scale) {
    if (t == "none") return 0.0f;
    std::optional<float> v;
    if (ends_with(t, "%")) {
        auto x = read_f32(t.substr(0, t.size() - 1));
        if (x) v = *x / 100.0f * scale;
    } else {
        v = read_f32(t);
    }
    // Covers both a token that could not be read, which leaves v empty, and one that reads as
    // infinite or NaN.
    if (!v || !std::isfinite(*v)) return std::nullopt;
    return v;
}

std::optional<float> lch_hue(std::string_view t) {
    if (t == "none") return 0.0f;
    float factor = 1.0f;
    // "grad" must be tested before "rad": it ends in "rad" too, and removing only those three
    // letters would leave a "g" that read_f32 refuses.
    if (t.size() >= 4 && ends_with(t, "grad")) {
        factor = 1.1111112f;
        t.remove_suffix(4);
    } else if (t.size() >= 4 && ends_with(t, "turn")) {
        factor = 0.0027777778f;
        t.remove_suffix(4);
    } else if (t.size() >= 3 && ends_with(t, "rad")) {
        factor = 0.017453292f;
        t.remove_suffix(3);
    } else if (t.size() >= 3 && ends_with(t, "deg")) {
        t.remove_suffix(3);
    }
    auto v = read_f32(t);
    if (!v) return std::nullopt;
    float h = *v / factor;
    // The division by a small factor can overflow even for a finite number, as with "1e38turn".
    if (!std::isfinite(h)) return std::nullopt;
    return h;
}

std::optional<Color> lch_form(std::string_view args, bool ok) {
    auto toks = colour_args(args);
    if (!toks || toks->size() < 3 || toks->size() > 4) return std::nullopt;
    const auto& t = *toks;
    // The scales say what 100% means: lightness 100 and chroma 150 for lch, 1 and 0.4 for oklch. A
    // chroma of "50%" is therefore 75 in the first and 0.2 in the second.
    auto l = lch_amount(t[0], ok ? 1.0f : 100.0f);
    auto c = lch_amount(t[1], ok ? 0.4f : 150.0f);
    auto h = lch_hue(t[2]);
    if (!l || !c || !h) return std::nullopt;
    float alpha = 1.0f;
    // An alpha of "none" keeps the opaque default, unlike "none" for the other three arguments,
    // which counts as zero.
    if (t.size() == 4 && t[3] != "none") {
        auto a = read_percent_or_number(t[3]);
        if (!a || !std::isfinite(*a)) return std::nullopt;
        alpha = *a;
    }
    Color out = ok ? oklch_to_srgb(*l, *c, *h) : lch_to_srgb(*l, *c, *h);
    out.a = clamp_component(alpha);
    return out;
}

// The function form of `text` when it opens with `name` and ends with ")": its argument text.
std::optional<std::string_view> function_args(std::string_view text, std::string_view name) {
    // The name includes its opening bracket, so "rgb(" does not match text that starts with
    // "rgba(". The text must be longer than the name to have room for the closing bracket.
    if (text.size() <= name.size() || !starts_with(text, name) || !ends_with(text, ")")) return std::nullopt;
    // For "rgb(1,2,3)" this takes 10 - 4 - 1 = 5 characters from position 4, which is "1,2,3".
    return text.substr(name.size(), text.size() - name.size() - 1);
}

// Linear light to a gamma-encoded component.
float encode_srgb(double v) {
    if (!std::isfinite(v)) return 0.0f;
    // The gamut test lets a value stray slightly outside 0 to 1, so it is brought back into range
    // before encoding.
    v = std::clamp(v, 0.0, 1.0);
    // The sRGB curve is a straight line near black and a power above it; a linear 0.5 encodes to
    // about 0.735.
    double e = v <= 0.0031308 ? 12.92 * v : 1.055 * std::pow(v, 0.4166666666666667) - 0.055;
    return clamp_component(static_cast<float>(e));
}

// Linear-light channels before any clamping. A value outside 0 to 1 means that sRGB cannot show
// the colour.
struct Linear {
    double r, g, b;
    bool in_gamut() const {
        // The small slack keeps rounding in the matrix sums from sending a colour on the edge,
        // such as white, into the bisection.
        auto in = [](double x) { return x >= -0.000001 && x <= 1.000001; };
        return in(r) && in(g) && in(b);
    }
};

double hue_radians(double h) {
    if (!std::isfinite(h)) h = 0;
    h = std::fmod(h, 360.0);
    // fmod keeps the sign of its first argument, so -90 stays -90 and has to be raised to 270.
    if (h < 0) h += 360.0;
    return h * 0.017453292519943295;
}

// The triple for the full chroma when it fits, else for the largest chroma found by bisection.
template <class F>
Color gamut_map(double chroma, F&& triple) {
    Linear t = triple(chroma);
    if (!t.in_gamut()) {
        // low is the largest chroma found to fit, starting from grey, and high the smallest found
        // not to. The 24 halvings shrink even a range of 230 to about 0.000014.
        double low = 0;
        double high = chroma;
        for (int i = 0; i < 24; ++i) {
            double mid = (low + high) / 2;
            if (triple(mid).in_gamut()) {
                low = mid;
            } else {
                high = mid;
            }
        }
        // Uses low and not the last midpoint, which may have been out of gamut. Hue and lightness
        // are fixed inside the triple, so only chroma gives way.
        t = triple(low);
    }
    return Color{encode_srgb(t.r), encode_srgb(t.g), encode_srgb(t.b), 1.0f};
}

// Runs before std::clamp, which does not turn a NaN into a bound. An infinite input also becomes
// zero here, not the upper limit.
double finite_or_zero(double v) {
    return std::isfinite(v) ? v : 0.0;
}

}  // namespace

float clamp_component(float v) {
    // NaN needs its own test because std::max and std::min as called below would hand it back.
    // Infinities need none and end at 0 or 1.
    if (std::isnan(v)) return 0.0f;
    return std::min(std::max(v, 0.0f), 1.0f);
}

// Splits on commas and slashes first, then on white space inside each piece. The separators are
// interchangeable, so "1, 2, 3 / 0.5" and "1 2 3 0.5" give the same four tokens. The tokens are
// views into args, whose text must outlive them.
std::optional<std::vector<std::string_view>> colour_args(std::string_view args) {
    std::vector<std::string_view> out;
    size_t start = 0;
    while (true) {
        size_t end = start;
        while (end < args.size() && args[end] != ',' && args[end] != '/')
            ++end;
        std::string_view piece = args.substr(start, end - start);
        size_t before = out.size();
        size_t i = 0;
        while (i < piece.size()) {
            size_t w = white_space_at(piece, i);
            if (w > 0) {
                i += w;
                continue;
            }
            size_t j = i;
            while (j < piece.size() && white_space_at(piece, j) == 0) {
                // Steps over whole characters, so that the white-space test never starts in the
                // middle of a multi-byte one.
                size_t k = j;
                (void)utf8::decode_next(piece, k);
                j = k;
            }
            out.push_back(piece.substr(i, j - i));
            i = j;
        }
        // Each piece between separators must hold a token, so an empty argument list, "1,,2" and
        // "1,2," all fail. The end test comes after this one so that the empty piece behind a
        // trailing comma is seen.
        if (out.size() == before) return std::nullopt;
        if (end >= args.size()) break;
        start = end + 1;
    }
    return out;
}

Color hsl_to_rgb(float h, float s, float l) {
    if (!std::isfinite(h)) h = 0;
    h = std::fmod(h, 360.0f);
    if (h < 0) h += 360.0f;
    s = std::isfinite(s) ? std::clamp(s, 0.0f, 1.0f) : 0.0f;
    l = std::isfinite(l) ? std::clamp(l, 0.0f, 1.0f) : 0.0f;
    // c is the spread between the largest and smallest channel, x the offset of the middle one and
    // m the amount added to all three to reach the lightness. Hue 210 with full saturation and
    // lightness 0.5 gives c = 1, x = 0.5, m = 0 and sector 3, hence 0, 0.5, 1.
    float c = (1.0f - std::fabs(2.0f * l - 1.0f)) * s;
    float x = c * (1.0f - std::fabs(std::fmod(h / 60.0f, 2.0f) - 1.0f));
    float m = l - c / 2.0f;
    int sector = static_cast<int>(h / 60.0f);
    float r = 0, g = 0, b = 0;
    switch (sector) {
        case 0:
            r = c, g = x, b = 0;
            break;
        case 1:
            r = x, g = c, b = 0;
            break;
        case 2:
            r = 0, g = c, b = x;
            break;
        case 3:
            r = 0, g = x, b = c;
            break;
        case 4:
            r = x, g = 0, b = c;
            break;
        // Takes sector 5, and also 6: a tiny negative hue plus 360 can round to 360 itself, where
        // x is 0 and the result is red, as for hue 0.
        default:
            r = c, g = 0, b = x;
            break;
    }
    return Color{clamp_component(r + m), clamp_component(g + m), clamp_component(b + m), 1.0f};
}

Color lch_to_srgb(double lightness, double chroma, double hue) {
    double L = std::clamp(finite_or_zero(lightness), 0.0, 100.0);
    double C = std::clamp(finite_or_zero(chroma), 0.0, 230.0);
    double h = hue_radians(hue);
    // Runs once for the full chroma and again for each bisection step, going from polar to Lab
    // coordinates, then to XYZ and to linear sRGB.
    auto triple = [&](double c) {
        double a = c * std::cos(h);
        double b = c * std::sin(h);
        double fy = (L + 16) / 116;
        double fx = fy + a / 500;
        double fz = fy - b / 200;
        constexpr double eps = 0.008856451679035631;
        constexpr double kappa = 903.2962962962963;
        double fx3 = fx * fx * fx;
        double fz3 = fz * fz * fz;
        double xr = fx3 > eps ? fx3 : (116 * fx - 16) / kappa;
        double zr = fz3 > eps ? fz3 : (116 * fz - 16) / kappa;
        // The cube and the straight line meet at a lightness of 8, where both give about 0.008856,
        // the same threshold that eps sets for the other two axes.
        double yr = L > 8 ? fy * fy * fy : L / kappa;
        // Scales X and Z by the D50 white point; Y needs no factor because its white is 1.
        double X = xr * 0.9642956764295677;
        double Y = yr;
        double Z = zr * 0.8251046025104602;
        // Moves the D50 values to the D65 white that sRGB is defined for, before the sRGB matrix
        // is applied.
        double X65 = 0.9554734527042182 * X - 0.023098536874261423 * Y + 0.0632593086610217 * Z;
        double Y65 = -0.028369706963208136 * X + 1.0099954580058226 * Y + 0.021041398966943008 * Z;
        double Z65 = 0.012314001688319899 * X - 0.020507696433477912 * Y + 1.3303659366080753 * Z;
        return Linear{3.2409699419045226 * X65 - 1.537383177570094 * Y65 - 0.4986107602930034 * Z65,
                      -0.9692436362808796 * X65 + 1.8759675015077202 * Y65 + 0.04155505740717559 * Z65,
                      0.05563007969699366 * X65 - 0.20397695888897652 * Y65 + 1.0569715142428786 * Z65};
    };
    return gamut_map(C, triple);
}

Color oklch_to_srgb(double lightness, double chroma, double hue) {
    double L = std::clamp(finite_or_zero(lightness), 0.0, 1.0);
    double C = std::clamp(finite_or_zero(chroma), 0.0, 0.5);
    double h = hue_radians(hue);
    auto triple = [&](double c) {
        double a = c * std::cos(h);
        double b = c * std::sin(h);
        // With zero chroma all three sums equal L, and each matrix row below adds up to 1, so
        // greys stay neutral: L = 0.5 gives a linear 0.125 in every channel.
        double l_ = L + 0.3963377774 * a + 0.2158037573 * b;
        double m_ = L - 0.1055613458 * a - 0.0638541728 * b;
        double s_ = L - 0.0894841775 * a - 1.291485548 * b;
        double l = l_ * l_ * l_;
        double m = m_ * m_ * m_;
        double s = s_ * s_ * s_;
        return Linear{4.0767416621 * l - 3.3077115913 * m + 0.2309699292 * s,
                      -1.2684380046 * l + 2.6097574011 * m - 0.3413193965 * s,
                      -0.0041960863 * l - 0.7034186147 * m + 1.707614701 * s};
    };
    return gamut_map(C, triple);
}

std::optional<Color> named_colour(std::string_view name) {
    // The longest name, "lightgoldenrodyellow", has 20 letters. The one extra place lets a longer
    // input fill the buffer and be refused by the length test instead of being cut to a name that
    // matches.
    char buf[21];
    size_t n = 0;
    size_t i = 0;
    while (i < name.size() && n < sizeof buf) {
        size_t w = white_space_at(name, i);
        if (w > 0) {
            i += w;
            continue;
        }
        char c = name[i++];
        // Hyphens, underscores, white space and case do not count, so "Light-Sky Blue" finds
        // "lightskyblue".
        if (c == '-' || c == '_') continue;
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        buf[n++] = c;
    }
    if (n == 0 || n > 20) return std::nullopt;
    std::string_view key(buf, n);
    const auto* end = std::end(kNamed);
    const auto* it = std::lower_bound(std::begin(kNamed), end, key,
                                      [](const NamedColour& e, std::string_view k) { return e.name < k; });
    // lower_bound returns the first name not below the key, which may be a different name, so
    // equality still has to be checked.
    if (it == end || it->name != key) return std::nullopt;
    return from_bytes(it->r, it->g, it->b);
}

std::optional<Color> parse_hex_colour(std::string_view text) {
    text = utf8::trim_white_space(text);
    if (starts_with(text, "#")) text.remove_prefix(1);
    int d[8];
    // Must come before the loop, because d has room for eight digits only.
    if (text.size() > 8) return std::nullopt;
    for (size_t i = 0; i < text.size(); ++i) {
        d[i] = hex_digit(text[i]);
        if (d[i] < 0) return std::nullopt;
    }
    auto pair = [&](size_t i) { return static_cast<unsigned>(d[i] * 16 + d[i + 1]); };
    // Multiplying by 17 repeats the digit: A is 10, and 170 is AA.
    auto single = [&](size_t i) { return static_cast<unsigned>(d[i] * 17); };
    // One or two digits give a grey, so "8" means 136 in each channel and "80" means 128. Four and
    // eight digits carry alpha last; the empty text and lengths 5 and 7 are refused.
    switch (text.size()) {
        case 1:
            return from_bytes(single(0), single(0), single(0));
        case 2:
            return from_bytes(pair(0), pair(0), pair(0));
        case 3:
            return from_bytes(single(0), single(1), single(2));
        case 4:
            return from_bytes(single(0), single(1), single(2), single(3));
        case 6:
            return from_bytes(pair(0), pair(2), pair(4));
        case 8:
            return from_bytes(pair(0), pair(2), pair(4), pair(6));
        default:
            return std::nullopt;
    }
}

std::optional<Color> parse_colour(std::string_view raw) {
    // Works on its own copy, because the text is lowercased in place and the views handed to the
    // function forms must stay valid until the colour is built.
    std::string text(utf8::trim_white_space(raw));
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    std::string_view t = text;
    // From here to the lch form, a matching opening settles the outcome: a malformed hash or
    // function form fails without being tried as a name.
    if (starts_with(t, "#")) return parse_hex_colour(t);
    if (auto a = function_args(t, "rgb(")) return rgb_form(*a);
    if (auto a = function_args(t, "rgba(")) return rgb_form(*a);
    if (auto a = function_args(t, "hsl(")) return hsl_form(*a);
    if (auto a = function_args(t, "hsla(")) return hsl_form(*a);
    if (auto a = function_args(t, "oklch(")) return lch_form(*a, true);
    if (auto a = function_args(t, "lch(")) return lch_form(*a, false);
    if (t == "transparent") return Color{0, 0, 0, 0};
    // Bare hex comes before the names without hiding any, since no name in the table is spelled
    // with only the letters a to f.
    if (auto c = parse_hex_colour(t)) return c;
    return named_colour(t);
}

std::string format_colour_hex(const Color& c) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    auto byte = [](float v) -> unsigned {
        // std::clamp would let NaN through, and converting it to an integer is undefined.
        if (std::isnan(v)) return 0;
        float x = std::round(std::clamp(v, 0.0f, 1.0f) * 255.0f);
        return static_cast<unsigned>(x);
    };
    unsigned bytes[4] = {byte(c.r), byte(c.g), byte(c.b), byte(c.a)};
    std::string out = "#";
    // Alpha is left out when its byte rounds to 255, so 0.999 also counts as opaque. The
    // components 1, 0.5, 0, 1 give "#FF8000", as 127.5 rounds up to 128.
    size_t n = bytes[3] == 255 ? 3 : 4;
    for (size_t i = 0; i < n; ++i) {
        out += kDigits[bytes[i] >> 4];
        out += kDigits[bytes[i] & 15];
    }
    return out;
}

json::Error not_a_colour_error(std::string_view text) {
    std::string m = "not a colour: ";
    m.append(text);
    return json::Error{std::move(m)};
}

}  // namespace corvanta::doc
