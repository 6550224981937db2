// Reads a typed record, with nested records, a tagged enumeration, a fixed-length array and an unknown
// member, from arbitrary text on all three roads; a record read must write and read back equal, and read the
// same with blanks after it.
#include <array>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

#include "corvanta/json/mapping.hpp"
#include "target.hpp"

namespace fz {
struct Pt {
    double x = 0;
    float y = 0;
};
struct Empty {};
struct Shape : std::variant<Empty, Pt, std::string> {
    using variant::variant;
};
enum class Side { Left, Right };
struct Rec {
    std::string name;
    uint32_t n = 0;
    std::vector<Pt> pts;
    std::optional<Side> side;
    std::map<uint64_t, std::string> ids;
    Shape shape;
    std::array<double, 2> size{};
};
}  // namespace fz

namespace corvanta::json {
template <>
struct Describe<fz::Pt> {
    static constexpr auto desc = record<fz::Pt>("Pt", field("x", &fz::Pt::x), field("y", &fz::Pt::y).def());
};
template <>
struct Describe<fz::Shape> {
    static constexpr auto desc =
        tagged_enum<fz::Shape>("Shape", "type", unit<fz::Empty>("none"),
                               struct_variant<fz::Pt>("pt", "Shape::Pt"), data<std::string>("s"));
};
template <>
struct Describe<fz::Side> {
    static constexpr auto desc = unit_enum<fz::Side>("Side", "left", "right");
};
template <>
struct Describe<fz::Rec> {
    static constexpr auto desc = record<fz::Rec>(
        "Rec", field("name", &fz::Rec::name), field("n", &fz::Rec::n).def(),
        field("pts", &fz::Rec::pts).def(), field("side", &fz::Rec::side), field("ids", &fz::Rec::ids).def(),
        field("shape", &fz::Rec::shape).def(), field("size", &fz::Rec::size).def());
};
}  // namespace corvanta::json

CORVANTA_FUZZ_TARGET(data, size) {
    using namespace corvanta::json;
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto t = from_text<fz::Rec>(text);
    (void)from_text_via_value<fz::Rec>(text);
    (void)from_text_via_content<fz::Rec>(text);
    // Blanks after the text change nothing (numbers and keys are read by words when there is room).
    auto padded = from_text<fz::Rec>(std::string(text) + std::string(64, ' '));
    if (padded.ok() != t.ok()) std::abort();
    if (t.ok() && to_text(*padded) != to_text(*t)) std::abort();
    if (t.ok()) {
        std::string out = to_text(*t);
        auto back = from_text<fz::Rec>(out);
        if (!back.ok() || to_text(*back) != out) std::abort();
    }
    return 0;
}
