// Round trips of paints, strokes, effects and vector networks on every road, and the write rules that
// the conformance data cannot show (non-finite numbers, defaults, key order).
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "corvanta/document/records/json/effect.hpp"
#include "corvanta/document/records/json/paint.hpp"
#include "corvanta/document/records/json/stroke.hpp"
#include "corvanta/document/records/json/vector.hpp"

namespace json = corvanta::json;
using namespace corvanta::doc;

namespace {

// Writes x and reads it back on the three roads; each must give x again.
template <class T>
void expect_round_trip(const T& x) {
    // The tree and the text are each written from x directly. The first two readers below start
    // from the tree and the third from the text, so a difference between the two writers fails on
    // one side only.
    json::Value v = json::to_value(x);
    std::string text = json::to_text(x);
    // Adds the written text to any failure reported in this call, which tells the samples apart
    // when a caller loops over many.
    SCOPED_TRACE(text);

    auto from_value = json::from_value<T>(v);
    // A failed ASSERT returns from this helper before the result is dereferenced. The caller's
    // loop still goes on to the next sample.
    ASSERT_TRUE(from_value.ok()) << from_value.error().fmt();
    EXPECT_TRUE(*from_value == x);

    auto from_content = json::from_content<T>(json::Content::from_value(v));
    ASSERT_TRUE(from_content.ok()) << from_content.error().fmt();
    EXPECT_TRUE(*from_content == x);

    auto from_text = json::from_text<T>(text);
    ASSERT_TRUE(from_text.ok()) << from_text.error().fmt();
    // Equality treats -0.0 and 0.0 as the same number, so a lost sign passes here and is caught by
    // the text comparison below. Samples must not hold NaN: it is written as null, which the
    // number fields refuse on reading.
    EXPECT_TRUE(*from_text == x);

    // Writing again gives the same text.
    EXPECT_EQ(json::to_text(*from_text), text);
}

// Sets the key alone, so that what is written for the other fields shows their defaults.
ImagePaint image_of(std::string key) {
    ImagePaint p;
    p.image = std::move(key);
    return p;
}
Vertex vertex(double x, double y) {
    Vertex v;
    v.x = x;
    v.y = y;
    return v;
}
// Both tangents start as zero pairs, so a plain segment needs its two end indexes only.
Segment segment(uint64_t a, uint64_t b, Pair ta = {}, Pair tb = {}) {
    Segment s;
    s.a = a;
    s.b = b;
    s.ta = ta;
    s.tb = tb;
    return s;
}

// The values sit at the edges of their types or outside the usual ranges on purpose: the round
// trip holds only if the readers keep them as they are.
std::vector<Paint> sample_paints() {
    Gradient g;
    g.kind = GradientKind::Diamond;
    // Two stops share the position -1. They come back equal only if stops are neither clamped to
    // 0..1, sorted nor merged.
    g.stops = {ColorStop{0.1f, Color{0.2f, 0.4f, 0.6f, 0.8f}}, ColorStop{-1, Color{1, 1, 1, 1}},
               ColorStop{-1, Color{0, 0, 0, 0}}};
    g.from = Pair{0.1, -2};
    // 1e300 is far beyond a 32-bit float, so this pair survives only if it stays in double
    // precision throughout.
    g.to = Pair{1e300, 0};
    g.width = Pair{-0.0, 5};

    ImagePaint img;
    img.image = "0a1b2c";
    img.scale_mode = ScaleMode::Crop;
    img.scale = 0.3;
    // The smallest 32-bit int has to be computed: 2147483648 does not fit an int, so negating that
    // literal would give a wider type, which brace initialisation or a warning level may object
    // to.
    img.rotation = -2147483647 - 1;
    img.crop = std::array<double, 6>{1, 0.5, 0, 1, -10, 20};
    img.filters = ImageFilters{0.1f, -0.5f, 1, 2, 3, 4, 5};

    PatternPaint pat;
    // 18446744073709551615 has no exact double. A road that passed integers through a double would
    // give back 2^64 or fail.
    pat.source = std::numeric_limits<uint64_t>::max();
    pat.tile = PatternTile::VerticalHex;
    pat.scale = 2;
    pat.spacing = Pair{3, 4};
    pat.align = PatternAlign::Center;

    std::vector<Paint> out;
    // After the kind come opacity, visibility, blend mode and colour alpha. This entry leaves them
    // all at their defaults, while the later ones change them, with opacities such as 2.5 that lie
    // outside 0..1.
    out.push_back(Paint{Solid{Color{1, 0, 0, 1}}});
    out.push_back(Paint{Solid{Color{0.1f, 0.2f, 0.3f, 0.4f}}, 0.1f, false, BlendMode::Luminosity, 0.5f});
    out.push_back(Paint{g, 2.5f, true, BlendMode::PassThrough, -1});
    out.push_back(Paint{img, 0, true, BlendMode::Normal, 1});
    out.push_back(Paint{image_of("k")});
    out.push_back(Paint{pat, std::numeric_limits<float>::max(), false, BlendMode::Hue,
                        std::numeric_limits<float>::lowest()});
    return out;
}

TEST(PaintRoundTrip, EveryKindOnEveryRoad) {
    for (const Paint& p : sample_paints())
        expect_round_trip(p);
    // The whole list goes through the vector's own writer and readers, which the loop over single
    // paints does not reach.
    expect_round_trip(sample_paints());
}

TEST(PaintWrite, KeysDefaultsAndExactFloats) {
    Paint p{Solid{Color{1, 0, 0, 1}}, 0.1f};
    // Keys come out in alphabetical order. The opacity is a 32-bit float widened to double before
    // it is printed, so 0.1f shows as 0.10000000149011612 and not as 0.1; whole numbers keep a
    // ".0".
    EXPECT_EQ(json::to_text(p),
              R"({"blend":"normal","color":{"a":1.0,"b":0.0,"g":0.0,"r":1.0},"opacity":0.10000000149011612,)"
              R"("type":"solid","visible":true})");
    // colorAlpha appears only when it is not exactly 1; NaN is written (as null).
    p.color_alpha = 0.5f;
    EXPECT_NE(json::to_text(p).find(R"("colorAlpha":0.5)"), std::string::npos);
    // NaN differs from every number, 1 included, so the rule that leaves out an alpha of exactly 1
    // does not apply and the key is written.
    p.color_alpha = std::nanf("");
    EXPECT_NE(json::to_text(p).find(R"("colorAlpha":null)"), std::string::npos);
    // A written null is refused when read back: nothing non-finite enters a 32-bit field.
    auto back = json::from_text<Paint>(json::to_text(p));
    ASSERT_FALSE(back.ok());
    EXPECT_EQ(back.error().message, "invalid type: null, expected f32");

    // An image paint is written in full, defaults included.
    EXPECT_EQ(json::to_text(Paint{image_of("k")}),
              R"({"blend":"normal","crop":null,"filters":{"contrast":0.0,"exposure":0.0,"highlights":0.0,)"
              R"("saturation":0.0,"shadows":0.0,"temperature":0.0,"tint":0.0},"image":"k","opacity":1.0,)"
              R"("rotation":0,"scale":1.0,"scale_mode":"fill","type":"image","visible":true})");
}

TEST(PaintRead, Float32FieldsRefuseNumbersBeyondTheirRange) {
    // Up to just below the halfway point between the largest float and 2^128 a number rounds to the
    // largest float; from that point on it would round to infinity and is refused.
    const std::string max = R"({"type":"solid","color":"#000","opacity":3.4028235677973362e38})";
    // This is the halfway point itself. Rounding ties to even goes up to 2^128 there, so the
    // refusal begins at equality, while the number in `max` is the nearest double below it.
    const std::string over = R"({"type":"solid","color":"#000","opacity":3.4028235677973366e38})";
    auto ok = json::from_text<Paint>(max);
    ASSERT_TRUE(ok.ok()) << ok.error().fmt();
    EXPECT_EQ(ok->opacity, std::numeric_limits<float>::max());
    // The range check must act alike on all three roads. Comparing `message` instead of fmt()
    // keeps out the position that the text road can add.
    for (auto res : {json::from_text<Paint>(over), json::from_text_via_value<Paint>(over),
                     json::from_text_via_content<Paint>(over)}) {
        ASSERT_FALSE(res.ok());
        EXPECT_EQ(res.error().message, "number out of range");
    }
    // Colour components clamp instead.
    auto c = json::from_text<Color>("[1e39, -1e39, 0.5, 1e300]");
    // The array form lists r, g, b, a. Clamping comes before narrowing to float matters: 1e39
    // gives 1 and -1e39 gives 0, where the opacity above is refused.
    ASSERT_TRUE(c.ok());
    EXPECT_EQ(*c, (Color{1, 0, 0.5f, 1}));
}

TEST(ColorRoundTrip, ObjectFormIsExact) {
    // Thirds, 1e-30 and the largest float below 1 have no short decimal form. They would change if
    // components were stored as bytes or printed with too few digits.
    for (Color c : {Color{0, 0, 0, 0}, Color{1, 1, 1, 1}, Color{0.1f, 0.2f, 0.3f, 0.4f},
                    Color{1.0f / 3, 2.0f / 3, 1e-30f, std::nextafter(1.0f, 0.0f)}})
        expect_round_trip(c);
    EXPECT_EQ(json::to_text(Color{0.2f, 0.5f, 0, 1}), R"({"a":1.0,"b":0.0,"g":0.5,"r":0.20000000298023224})");
}

// Sets the optional fields as well, so that the keys a default stroke leaves out are written and
// read too.
StrokeProps full_stroke() {
    StrokeProps s;
    s.weight = 0.1;
    s.align = StrokeAlign::Outside;
    s.sides = std::array<double, 4>{1, 2, 3, 4};
    s.cap_start = StrokeCap::DiamondFilled;
    s.cap_end = StrokeCap::LineArrow;
    s.join = StrokeJoin::Round;
    s.miter_limit = 0.5;
    s.dashes = {4, 2, 0.5};
    s.dash_cap = StrokeCap::None;
    // The last two points are identical and must both survive: repeated positions are not merged.
    s.width_profile =
        WidthProfile{{WidthPoint{0, 1, 0}, WidthPoint{0.5, 2, -0.25}, WidthPoint{0.5, 2, -0.25}}};
    // 4294967295 is the largest unsigned 32-bit value, which a reader limited to signed 32-bit
    // integers would refuse.
    s.brush = Brush{"chalk", 0, -1, 2, 3, 4294967295u};
    return s;
}

TEST(StrokeRoundTrip, FullAndDefault) {
    expect_round_trip(StrokeProps{});
    expect_round_trip(full_stroke());
    EXPECT_TRUE(StrokeProps{}.is_default());
    EXPECT_FALSE(full_stroke().is_default());
    // Unset and "none" are different: a set dash cap of `none` makes the record non-default.
    StrokeProps s;
    s.dash_cap = StrokeCap::None;
    EXPECT_FALSE(s.is_default());
    s = StrokeProps{};
    // Four zeros are still a set value, so the record differs from one whose sides are unset.
    s.sides = std::array<double, 4>{0, 0, 0, 0};
    EXPECT_FALSE(s.is_default());
    // A NaN never equals the default.
    s = StrokeProps{};
    s.miter_limit = std::nan("");
    EXPECT_FALSE(s.is_default());
}

TEST(StrokeWrite, UnsetOptionalsLeftOutAndNonFiniteAsNull) {
    // Unset fields are not all treated alike: `sides` is written as null, while the dash cap,
    // width profile and brush have no key at all.
    EXPECT_EQ(json::to_text(StrokeProps{}),
              R"({"align":"inside","cap_end":"none","cap_start":"none","dashes":[],"join":"miter",)"
              R"("miter_limit":4.0,"sides":null,"weight":1.0})");
    // Bias is left out at 0 and -0, written otherwise (NaN as null).
    EXPECT_EQ(json::to_text(WidthPoint{0.5, 2, -0.0}), R"({"scale":2.0,"t":0.5})");
    // NaN does not compare equal to 0, so the key is kept.
    EXPECT_EQ(json::to_text(WidthPoint{0.5, 2, std::nan("")}), R"({"bias":null,"scale":2.0,"t":0.5})");

    StrokeProps s;
    // Infinity and NaN both become null, in a plain field as well as inside an array.
    s.weight = std::numeric_limits<double>::infinity();
    s.dashes = {1, std::nan("")};
    const std::string text = json::to_text(s);
    EXPECT_NE(text.find(R"("weight":null)"), std::string::npos);
    EXPECT_NE(text.find(R"("dashes":[1.0,null])"), std::string::npos);
    auto back = json::from_text<StrokeProps>(text);
    ASSERT_FALSE(back.ok());
    // rfind with position 0 can match only at the start, so this tests a prefix and allows more
    // text after it. Both nulls stand where an f64 is expected, so it does not matter which one
    // the reader meets first.
    EXPECT_EQ(back.error().message.rfind("invalid type: null, expected f64", 0), 0u) << back.error().fmt();
}

// Noise appears twice, once with a second size and once without, so the optional field is read
// back both set and absent.
std::vector<Effect> sample_effects() {
    Shadow sh;
    sh.color = Color{0.1f, 0.2f, 0.3f, 0.4f};
    sh.offset = Pair{-1, 2.5};
    sh.radius = 0;
    sh.spread = -3;
    sh.blend = BlendMode::ColorDodge;
    sh.show_behind = true;
    Blur bl{8, BlurType::Progressive, 2, Pair{0, 0}, Pair{1, 1}};
    Noise no;
    no.mode = NoiseMode::Duo;
    no.size_y = 0.1;
    no.opacity = 0.1f;
    Texture tx{1, std::nullopt, 2, true};
    Glass gl{1, 2, 3, 4, 5, 6, 7};
    std::vector<Effect> out;
    // The alternative is chosen by index because the two shadows share the type Shadow and the two
    // blurs share Blur. Selecting by payload type would be ambiguous, and the index is what
    // decides the written "type".
    out.push_back(Effect{EffectKind(std::in_place_index<EffectKind::kDropShadow>, sh)});
    out.push_back(Effect{EffectKind(std::in_place_index<EffectKind::kInnerShadow>, Shadow{}), false});
    out.push_back(Effect{EffectKind(std::in_place_index<EffectKind::kLayerBlur>, bl)});
    out.push_back(Effect{EffectKind(std::in_place_index<EffectKind::kBackgroundBlur>, Blur{})});
    out.push_back(Effect{EffectKind(std::in_place_index<EffectKind::kNoise>, no)});
    out.push_back(Effect{EffectKind(std::in_place_index<EffectKind::kNoise>, Noise{})});
    out.push_back(Effect{EffectKind(std::in_place_index<EffectKind::kTexture>, tx)});
    out.push_back(Effect{EffectKind(std::in_place_index<EffectKind::kGlass>, gl), false});
    return out;
}

TEST(EffectRoundTrip, EveryKindOnEveryRoad) {
    for (const Effect& e : sample_effects())
        expect_round_trip(e);
    expect_round_trip(sample_effects());
}

TEST(EffectWrite, SharedPayloadsDifferOnlyInType) {
    Effect drop{EffectKind(std::in_place_index<EffectKind::kDropShadow>, Shadow{})};
    Effect inner{EffectKind(std::in_place_index<EffectKind::kInnerShadow>, Shadow{})};
    json::Value a = json::to_value(drop);
    json::Value b = json::to_value(inner);
    EXPECT_EQ(*a.get("type"), json::Value("dropShadow"));
    EXPECT_EQ(*b.get("type"), json::Value("innerShadow"));
    // Once the type is made equal, comparing the whole trees shows that every other key and value
    // already matched.
    b.as_object().set("type", json::Value("dropShadow"));
    EXPECT_EQ(a, b);
    // The noise's absent second size stays absent.
    EXPECT_EQ(
        json::to_value(Effect{EffectKind(std::in_place_index<EffectKind::kNoise>, Noise{})}).get("size_y"),
        nullptr);
}

// Some indexes point at nothing: the last segment ends at 99 and the second region names 7, though
// there are three vertices and three segments. The round trip holds only if reading does not check
// them.
VectorNetwork sample_network() {
    VectorNetwork n;
    Vertex v1 = vertex(1.5, -2);
    v1.radius = 3;
    // `None` is set explicitly here, which must stay distinct from leaving the option unset as the
    // first vertex does.
    v1.mirror = VertexMirror::None;
    v1.cap = StrokeCap::None;
    v1.join = StrokeJoin::Bevel;
    Vertex v2 = vertex(1, 1);
    v2.mirror = VertexMirror::AngleAndLength;
    n.vertices = {vertex(0, 0), v1, v2};
    n.segments = {segment(0, 1), segment(1, 2, Pair{0.5, 0}, Pair{0, -0.5}),
                  segment(std::numeric_limits<uint64_t>::max(), 99)};
    // The loops include an empty one, and the fills are set but empty. The third region has no
    // fills at all, which is the other half of that distinction.
    Region r1{{{0, 1, 2}, {}}, WindingRule::EvenOdd, std::vector<Paint>{}, std::nullopt};
    Region r2{{{7}}, WindingRule::NonZero, sample_paints(), RegionPaintSpace{10, 2.5, {1, 0, 0, 1, 5, 6}}};
    Region r3{{}, WindingRule::NonZero, std::nullopt, std::nullopt};
    n.regions = {r1, r2, r3};
    return n;
}

TEST(VectorRoundTrip, NetworkOnEveryRoad) {
    expect_round_trip(VectorNetwork{});
    expect_round_trip(sample_network());
    // The entry point of the layer's kind.
    json::Value v = json::to_value(sample_network());
    // This static reader takes buffered content, so the tree is converted first. It must give the
    // same network as the general readers.
    auto back = VectorNetwork::from_content(json::Content::from_value(v));
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, sample_network());
}

TEST(VectorWrite, AbsentAndEmptyFillsStayApart) {
    const json::Value v = json::to_value(sample_network());
    // A reference into `v`, which therefore has to outlive the checks below.
    const json::Array& regions = v.get("regions")->as_array();
    ASSERT_EQ(regions.size(), 3u);
    // An empty list is written as an empty array; for an unset one get() finds no key and returns
    // a null pointer.
    EXPECT_EQ(*regions[0].get("fills"), json::Value(json::Array{}));
    EXPECT_EQ(regions[2].get("fills"), nullptr);
    EXPECT_EQ(regions[2].get("paint_space"), nullptr);
    EXPECT_EQ(*regions[2].get("winding"), json::Value("nonZero"));
    // A vertex writes its radius always and its three options only when set.
    EXPECT_EQ(json::to_text(vertex(1, 2)), R"({"radius":0.0,"x":1.0,"y":2.0})");
    // Unlike a vertex's options, zero tangents are written. Indexes are printed as integers,
    // tangents as decimals.
    EXPECT_EQ(json::to_text(segment(0, 1)), R"({"a":0,"b":1,"ta":[0.0,0.0],"tb":[0.0,0.0]})");
}

TEST(VectorRead, ValueRoadGivesTheBufferedContentTexts) {
    // A network is always read as buffered content: the too-long array speaks of a sequence on every road.
    const std::string text = R"({"vertices":[[0,0,0,null,null,null,1]],"segments":[]})";
    for (auto res : {json::from_text<VectorNetwork>(text), json::from_text_via_value<VectorNetwork>(text),
                     json::from_text_via_content<VectorNetwork>(text)}) {
        ASSERT_FALSE(res.ok());
        EXPECT_EQ(res.error().message, "invalid length 7, expected 6 elements in sequence");
    }
}

}  // namespace

namespace {

TEST(BlendModeForm, EveryNameWrittenBackAsRead) {
    // The loop relies on the modes being numbered from 0 without gaps and on Luminosity being the
    // last. A mode added after it would go untested until this bound is changed.
    for (int i = 0; i <= static_cast<int>(BlendMode::Luminosity); ++i) {
        const auto mode = static_cast<BlendMode>(i);
        const json::Value written = json::to_value(mode);
        ASSERT_TRUE(written.is_string());
        // The bare name is put in quotes to make it a JSON string.
        auto back = json::from_text<BlendMode>("\"" + std::string(written.as_string()) + "\"");
        ASSERT_TRUE(back.ok());
        EXPECT_EQ(*back, mode);
    }
    EXPECT_EQ(json::to_text(BlendMode::PassThrough), R"("passThrough")");
    EXPECT_EQ(json::to_text(BlendMode::Multiply), R"("multiply")");
}

}  // namespace
