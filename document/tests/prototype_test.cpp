// Prototyping JSON form: what the conformance data cannot show (round trips of whole values, the
// defaults of the C++ types against those of the JSON form, nesting at the reading budget).
#include "corvanta/document/records/json/prototype.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace corvanta;
using namespace corvanta::doc;

// The settings every page is written with unless they were changed.
constexpr const char* kDefaultSettings =
    R"({"background":{"a":1.0,"b":0.11764705926179886,"g":0.11764705926179886,"r":0.11764705926179886},)"
    R"("device":"None","rotation":"portrait"})";

TEST(PrototypeSettings, DefaultIsWrittenAsGoldenText) {
    EXPECT_EQ(json::to_text(PrototypeSettings{}), kDefaultSettings);
    // The defaults of the C++ type and of the JSON form are the same settings.
    for (const char* in : {"{}", "[]"}) {
        auto read = json::from_text<PrototypeSettings>(in);
        ASSERT_TRUE(read.ok()) << read.error().fmt();
        EXPECT_EQ(*read, PrototypeSettings{});
    }
}

TEST(PrototypeSettings, ChangedSettingsRoundTrip) {
    PrototypeSettings s;
    s.device = "Phone \"X\"\n";
    s.background = {0.1f, 0.2f, 0.3f, 0.4f};
    s.rotation = DeviceRotation::Landscape;
    s.color = "#FFAA00";
    s.custom_size = {390.5, -0.0};
    s.responsive = true;
    std::string text = json::to_text(s);
    EXPECT_EQ(
        text,
        R"({"background":{"a":0.4000000059604645,"b":0.30000001192092896,"g":0.20000000298023224,)"
        R"("r":0.10000000149011612},"color":"#FFAA00","custom_size":[390.5,-0.0],"device":"Phone \"X\"\n",)"
        R"("responsive":true,"rotation":"landscape"})");
    auto back = json::from_text<PrototypeSettings>(text);
    ASSERT_TRUE(back.ok()) << back.error().fmt();
    EXPECT_EQ(*back, s);
}

TEST(PrototypeSettings, NonFiniteNumbersAreWrittenAsNull) {
    PrototypeSettings s;
    s.custom_size = {std::numeric_limits<double>::quiet_NaN(), 720.0};
    // A NaN never equals the default size, so the key is written.
    EXPECT_NE(json::to_text(s).find(R"("custom_size":[null,720.0])"), std::string::npos);

    Interaction i;
    i.easing = easing::CustomBezier{std::numeric_limits<double>::infinity(), 0, 1, 1};
    EXPECT_NE(json::to_text(i).find(R"("easing":{"customBezier":{"x1":null,"x2":1.0,"y1":0.0,"y2":1.0}})"),
              std::string::npos);
}

TEST(Interaction, DefaultsOfTheTypeAndOfTheJsonFormAgree) {
    auto read = json::from_text<Interaction>(R"({"actions": []})");
    ASSERT_TRUE(read.ok()) << read.error().fmt();
    EXPECT_EQ(*read, Interaction{});
    EXPECT_EQ(json::to_text(Interaction{}),
              R"({"actions":[],"duration_ms":300,"easing":"easeOut","transition":{"type":"instant"},)"
              R"("trigger":{"type":"onClick"}})");
}

// Every variant with every field set away from its default, nested through conditional blocks.
std::vector<Interaction> rich_interactions() {
    action::OpenOverlay overlay;
    overlay.dest = 18446744073709551615ull;
    overlay.position = OverlayPosition::BottomRight;
    overlay.close_on_outside = false;
    overlay.background = Color{0.5f, 0.25f, 1.0f, 0.75f};
    overlay.offset = ActionPoint{-3.5, 1e-7};
    overlay.anchor = OverlayAnchor::TriggerOutside;

    expr::Op sum;
    sum.op = ExprOp::GreaterOrEqual;
    sum.args.push_back(Expr(expr::Mode{"VariableCollectionId:1:2"}));
    expr::Op inner;
    inner.op = ExprOp::Negate;
    inner.args.push_back(Expr(expr::InMode{"VariableID:3:4", "1:0"}));
    sum.args.push_back(Expr(std::move(inner)));

    action::SetVariable set;
    set.variable = "VariableID:1:1";
    set.value = json::parse(R"([1, -2, 2.0, null, {"k": "v"}])").value();
    set.expr = Expr(sum);

    ConditionalBlock deep;
    deep.condition = Expr(expr::Op{ExprOp::Not, {}});
    deep.actions.push_back(Action(action::Back{}));
    ConditionalBlock outer;
    outer.condition = Expr(std::move(sum));
    outer.actions.push_back(Action(action::Conditional{{deep, ConditionalBlock{}}}));
    outer.actions.push_back(Action(action::CloseOverlay{}));

    Interaction a;
    a.trigger = trigger::AfterDelay{4294967295u};
    a.actions = {Action(action::Navigate{7, true}),
                 Action(action::ScrollTo{8, ActionPoint{1.5, -2}}),
                 Action(overlay),
                 Action(action::SwapOverlay{9}),
                 Action(action::OpenUrl{"https://example.com/a?b=c", false}),
                 Action(action::ChangeTo{10}),
                 Action(set),
                 Action(action::SetVariableMode{"c", "m"}),
                 Action(action::Conditional{{outer}})};
    a.transition = transition::SlideOut{Direction::Bottom};
    a.duration_ms = 0;
    a.easing = easing::CustomBezier{0.25, -1.5, 0.75, 2};
    a.delay_ms = 12;

    Interaction b;
    b.trigger = trigger::KeyPress{"ü\t"};
    b.transition = transition::Push{Direction::Left};
    b.easing = easing::CustomSpring{1, 100, 10};
    Interaction c;
    c.trigger = trigger::MouseLeave{};
    c.transition = transition::SmartAnimate{};
    c.easing = easing::Slow{};
    return {a, b, c};
}

TEST(Interaction, RichListRoundTripsOnEveryRoad) {
    const std::vector<Interaction> list = rich_interactions();
    const std::string text = json::to_text(list);

    auto from_text = json::from_text<std::vector<Interaction>>(text);
    ASSERT_TRUE(from_text.ok()) << from_text.error().fmt();
    EXPECT_EQ(*from_text, list);

    auto from_value = json::from_text_via_value<std::vector<Interaction>>(text);
    ASSERT_TRUE(from_value.ok()) << from_value.error().fmt();
    EXPECT_EQ(*from_value, list);

    auto from_content = json::from_text_via_content<std::vector<Interaction>>(text);
    ASSERT_TRUE(from_content.ok()) << from_content.error().fmt();
    EXPECT_EQ(*from_content, list);

    // Written twice, the same text: the form is stable.
    EXPECT_EQ(json::to_text(*from_text), text);
    // The pretty form reads back too.
    auto pretty = json::from_text<std::vector<Interaction>>(json::to_pretty_text(list));
    ASSERT_TRUE(pretty.ok()) << pretty.error().fmt();
    EXPECT_EQ(*pretty, list);
}

// Arrays and objects open at the deepest point of a written value.
size_t depth_of(const json::Value& v) {
    size_t deepest = 0;
    std::vector<std::pair<const json::Value*, size_t>> todo{{&v, 1}};
    while (!todo.empty()) {
        auto [x, d] = todo.back();
        todo.pop_back();
        if (x->is_array()) {
            deepest = std::max(deepest, d);
            for (const auto& e : x->as_array())
                todo.push_back({&e, d + 1});
        } else if (x->is_object()) {
            deepest = std::max(deepest, d);
            for (const auto& [k, e] : x->as_object())
                todo.push_back({&e, d + 1});
        }
    }
    return deepest;
}

TEST(Interaction, WrittenDepthIsTheWritersDepth) {
    // The depth a holder checks against the reading budget must be what the writer produces, for every
    // kind of action, expression and easing, and for colours given as text.
    std::vector<std::string> texts = {
        "[]",
        R"([{"actions": []}])",
        R"([{"actions": [], "easing": {"customSpring": {"mass": 1, "stiffness": 2, "damping": 3}}}])",
        R"([{"actions": [{"type": "scrollTo", "dest": 1}]}])",
        R"([{"actions": [{"type": "scrollTo", "dest": 1, "offset": [1, 2]}]}])",
        R"([{"actions": [{"type": "openOverlay", "dest": 1}]}])",
        R"([{"actions": [{"type": "openOverlay", "dest": 1, "background": "#ff0000"}]}])",
        R"([{"actions": [{"type": "openOverlay", "dest": 1, "offset": [3, 4]}]}])",
        R"([{"actions": [{"type": "setVariable", "variable": "v", "value": [[[[1]]]]}]}])",
        R"([{"actions": [{"type": "setVariable", "variable": "v", "value": null,
            "expr": {"op": {"op": "add", "args": []}}}]}])",
        R"([{"actions": [{"type": "setVariable", "variable": "v", "value": 1,
            "expr": {"op": {"op": "add", "args": [{"value": {"type": "color", "value": "#fff"}},
                {"mode": {"collection": "c"}}, {"inMode": {"variable": "v", "mode": "m"}}]}}}]}])",
        R"([{"actions": [{"type": "setVariable", "variable": "v", "value": 1,
            "expr": {"value": {"type": "colorMix", "value": {"from": {"literal": "#fff"},
                "to": {"variable": "a"}, "t": 0.5}}}}]}])",
        R"([{"actions": [{"type": "conditional", "blocks": []}]}])",
        R"([{"actions": [{"type": "conditional", "blocks": [{"actions": []},
            {"condition": {"value": {"type": "boolean", "value": true}},
             "actions": [{"type": "conditional", "blocks": [{"condition":
                {"value": {"type": "color", "value": "red"}}}]}]}]}]}])",
    };
    const std::vector<Interaction> rich = rich_interactions();
    texts.push_back(json::to_text(rich));
    for (const std::string& text : texts) {
        SCOPED_TRACE(text);
        auto read = json::from_text_via_value<std::vector<Interaction>>(text);
        ASSERT_TRUE(read.ok()) << read.error().fmt();
        EXPECT_EQ(written_depth(*read), depth_of(json::to_value(*read)));
        for (const Interaction& i : *read) {
            for (const Action& a : i.actions)
                EXPECT_EQ(written_depth(a), depth_of(json::to_value(a)));
        }
    }
}

TEST(Flow, ListRoundTrips) {
    std::vector<Flow> flows = {{"Flow 1", 42, ""}, {"", 18446744073709551615ull, "line\nbreak"}};
    std::string text = json::to_text(flows);
    EXPECT_EQ(text, R"([{"description":"","name":"Flow 1","start":42},)"
                    R"({"description":"line\nbreak","name":"","start":18446744073709551615}])");
    for (auto read :
         {json::from_text<std::vector<Flow>>(text), json::from_text_via_value<std::vector<Flow>>(text),
          json::from_text_via_content<std::vector<Flow>>(text)}) {
        ASSERT_TRUE(read.ok()) << read.error().fmt();
        EXPECT_EQ(*read, flows);
    }
}

// An interaction list whose innermost action list sits `levels` conditionals deep: the list, the
// interaction and its actions open 3 levels, each conditional 4 more (action, blocks, block, actions).
std::string nested_conditionals(int levels) {
    std::string open = R"([{"actions": [)";
    std::string close = "]}]";
    for (int i = 0; i < levels; ++i) {
        open += R"({"type": "conditional", "blocks": [{"actions": [)";
        close = "]}]}" + close;
    }
    return open + close;
}

TEST(Interaction, ConditionalsNestUpToTheReadingBudget) {
    // 3 + 4 * 31 = 127 levels open at once: the most the budget allows.
    const std::string deepest = nested_conditionals(31);
    const std::string too_deep = nested_conditionals(32);

    auto text = json::from_text<std::vector<Interaction>>(deepest);
    ASSERT_TRUE(text.ok()) << text.error().fmt();
    auto value = json::from_text_via_value<std::vector<Interaction>>(deepest);
    ASSERT_TRUE(value.ok()) << value.error().fmt();
    EXPECT_EQ(*value, *text);
    // Written back, it reads again: nothing here writes deeper than it reads.
    auto again = json::from_text<std::vector<Interaction>>(json::to_text(*text));
    ASSERT_TRUE(again.ok()) << again.error().fmt();
    EXPECT_EQ(*again, *text);

    for (auto res : {json::from_text<std::vector<Interaction>>(too_deep),
                     json::from_text_via_value<std::vector<Interaction>>(too_deep)}) {
        ASSERT_FALSE(res.ok());
        EXPECT_EQ(res.error().message, "recursion limit exceeded");
    }
}

TEST(Expr, OperatorsNestUpToTheReadingBudget) {
    // Each operator level opens three: the expression, its record, its arguments.
    auto nested = [](int levels) {
        std::string s;
        for (int i = 0; i < levels; ++i)
            s += R"({"op": {"op": "not", "args": [)";
        s += R"({"mode": ["c"]})";
        for (int i = 0; i < levels; ++i)
            s += "]}}";
        return s;
    };
    // 3 * 42 + 2 (the innermost expression and its record) = 128: one too many.
    auto ok = json::from_text<Expr>(nested(41));
    ASSERT_TRUE(ok.ok()) << ok.error().fmt();
    auto deep = json::from_text<Expr>(nested(42));
    ASSERT_FALSE(deep.ok());
    EXPECT_EQ(deep.error().message, "recursion limit exceeded");
}

TEST(Interaction, AFailureInsideAListKeepsNothing) {
    // The first failing element ends the list with its own error, on the text road at its position.
    auto res = json::from_text<std::vector<Interaction>>(R"([{"actions": []},
 {"actions": [{"type": "navigate", "dest": -1}]}])");
    ASSERT_FALSE(res.ok());
    EXPECT_EQ(res.error().fmt(), "invalid value: integer `-1`, expected u64 at line 2 column 46");
}

}  // namespace
