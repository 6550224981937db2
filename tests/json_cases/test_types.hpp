// Records and enumerations that exist only to exercise the mapping rules in the conformance data, with
// their mapping descriptions; each source registers its share by name.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "registry.hpp"
#include "test_type_parts.hpp"

namespace cases {

struct Guide {
    bool vertical = false;
    double offset = 0;
};
struct Point {
    double x = 0;
    double y = 0;
    std::optional<std::string> label;
    uint32_t count = 0;
};
struct One {
    uint64_t id = 0;
};
enum class Mode { Design, Board };
enum class Align { Left, Center, Right };
struct Titled {
    std::string name;
    float weight = 0;
};
struct Inner {
    std::string a;
    uint32_t b = 0;
};
struct Outer {
    uint64_t id = 0;
    Inner inner;
};
struct Strict {
    uint32_t n = 0;
};
struct Holder {
    Align align = Align::Left;
    std::vector<Guide> guides;
};
// Stands for an alternative without data. It comes first in Shape, Fill and Action, so a
// default-constructed one of those holds Empty.
struct Empty {};
struct Circle {
    double r = 0;
};
struct Rect {
    double w = 0;
    double h = 0;
};
// A struct of its own rather than an alias, so that its Describe belongs to this type and not to
// every variant with the same alternatives.
struct Shape : std::variant<Empty, Circle, Rect> {
    using variant::variant;
};
struct Fill : std::variant<Empty, std::string, Guide> {
    using variant::variant;
};
struct Jump {
    uint32_t to = 0;
    bool smart = false;
};
struct Action : std::variant<Empty, uint32_t, Jump> {
    using variant::variant;
};
// With no Empty here, a default-constructed Operand holds the number 0.
struct Operand : std::variant<double, std::string, Guide> {
    using variant::variant;
};
struct Scene {
    Shape shape;
    std::vector<Action> actions;
};

// A default that differs from the member's own initializer of 0, so a case can tell which of the
// two was used. It is inline because several sources may include this header.
inline uint32_t seven() {
    return 7;
}

}  // namespace cases

namespace corvanta::json {
using namespace cases;
// The using directive above lets these specializations name the test types without "cases::". Each
// has to be declared before code that would instantiate Describe for its type.
template <>
struct Describe<Guide> {
    static constexpr auto desc =
        record<Guide>("Guide", field("vertical", &Guide::vertical), field("offset", &Guide::offset));
};
// A missing count reads as 7, from seven(), and a missing y as 0. An unset label is left out when
// written.
template <>
struct Describe<Point> {
    static constexpr auto desc = record<Point>("Point", field("x", &Point::x), field("y", &Point::y).def(),
                                               field("label", &Point::label).skip_if(is_none),
                                               field("count", &Point::count).def(&seven));
};
template <>
struct Describe<One> {
    static constexpr auto desc = record<One>("One", field("id", &One::id));
};
// Labels pair with enumerators by position, so "board" goes with Board. A new enumerator needs its
// label at the same place.
template <>
struct Describe<Mode> {
    static constexpr auto desc = unit_enum<Mode>("Mode", "design", "board");
};
template <>
struct Describe<Align> {
    static constexpr auto desc = unit_enum<Align>("Align", "left", "center", "right");
};
// {"title":"a"} reads like {"name":"a"}, and both are written back as {"name":"a","weight":0}.
template <>
struct Describe<Titled> {
    static constexpr auto desc = record<Titled>("Titled", field("name", &Titled::name).alias("title"),
                                                field("weight", &Titled::weight).def());
};
template <>
struct Describe<Inner> {
    static constexpr auto desc = record<Inner>("Inner", field("a", &Inner::a), field("b", &Inner::b).def());
};
// Inner's fields sit beside id, as in {"id":1,"a":"x","b":2}, so the field name is empty and Inner
// must not have an id of its own.
template <>
struct Describe<Outer> {
    static constexpr auto desc =
        record<Outer>("Outer", field("id", &Outer::id), field("", &Outer::inner).flatten());
};
// The one record here limited to the object form, as in {"n":1}.
template <>
struct Describe<Strict> {
    static constexpr auto desc = record<Strict>("Strict", field("n", &Strict::n)).objects_only();
};
// {} comes back as {"align":"left"}: both fields have defaults, but only an empty guides list is
// left out on writing.
template <>
struct Describe<Holder> {
    static constexpr auto desc = record<Holder>("Holder", field("align", &Holder::align).def(),
                                                field("guides", &Holder::guides).def().skip_if(is_empty));
};
template <>
struct Describe<Circle> {
    static constexpr auto desc = record<Circle>("Circle", field("r", &Circle::r));
};
template <>
struct Describe<Rect> {
    static constexpr auto desc = record<Rect>("Rect", field("w", &Rect::w), field("h", &Rect::h));
};
// The tag sits among the fields, as in {"type":"circle","r":2}.
template <>
struct Describe<Shape> {
    static constexpr auto desc =
        tagged_enum<Shape>("Shape", "type", unit<Empty>("none"),
                           struct_variant<Circle>("circle", "Shape::Circle"), data<Rect>("rect"));
};
// The payload has a key of its own, as in {"type":"text","value":"hi"}, which leaves room for a
// bare string that has no fields to put beside a tag.
template <>
struct Describe<Fill> {
    static constexpr auto desc = adjacent_enum<Fill>("Fill", "type", "value", unit<Empty>("none"),
                                                     data<std::string>("text"), data<Guide>("guide"));
};
template <>
struct Describe<Jump> {
    static constexpr auto desc =
        record<Jump>("Jump", field("to", &Jump::to), field("smart", &Jump::smart).def());
};
// The variant's name is the key: "back" alone, {"go":3}, or {"jump":{"to":3}} with smart left at
// false.
template <>
struct Describe<Action> {
    static constexpr auto desc = external_enum<Action>("Action", unit<Empty>("back"), data<uint32_t>("go"),
                                                       struct_variant<Jump>("jump", "Action::Jump"));
};
// No tag is written, so the shape of the input has to tell the alternatives apart: 2.5, "a" or a
// guide object.
template <>
struct Describe<Operand> {
    static constexpr auto desc = untagged_enum<Operand>("Operand", data<double>("number"),
                                                        data<std::string>("text"), data<Guide>("guide"));
};
// Nests a tagged enum and a list of external ones. Unlike Holder's guides, an empty actions list
// is still written, as [].
template <>
struct Describe<Scene> {
    static constexpr auto desc =
        record<Scene>("Scene", field("shape", &Scene::shape), field("actions", &Scene::actions).def());
};
}  // namespace corvanta::json
