// Prototyping in the document's JSON form: a layer's interactions (trigger, actions, transition,
// duration, easing, delay), the actions with their conditional blocks and expressions, and a page's
// flows and prototype settings.
//
// Nothing here is evaluated or run: values are checked for form, kept and written back.
//
// Roads. Interactions, triggers, transitions and easing curves are read from a JSON value (a change's
// property value) and straight from document text. Actions at the interaction level are read the
// same way; their payloads, the conditional blocks inside them and every expression are always read
// from buffered content (the action is internally tagged), so the actions nested in a conditional
// block also accept a variant index as their tag. Flows and prototype settings live in the buffered
// payload of a page's kind and are read from buffered content on every road.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "corvanta/document/records/color.hpp"
#include "corvanta/document/records/variable.hpp"
#include "corvanta/document/tree/ids.hpp"
#include "corvanta/json/content.hpp"
#include "corvanta/json/error.hpp"
#include "corvanta/json/text_reader.hpp"
#include "corvanta/json/value.hpp"

namespace corvanta::doc {

// A variant of a tagged enumeration that carries no fields: in the object form the other members are
// ignored, in the array form nothing may follow the tag.
struct Fieldless {
    bool operator==(const Fieldless&) const = default;
};

// ---------------------------------------------------------------- trigger

namespace trigger {
struct OnClick : Fieldless {};
struct OnHover : Fieldless {};
struct OnPress : Fieldless {};
struct OnDrag : Fieldless {};
struct MouseEnter : Fieldless {};
struct MouseLeave : Fieldless {};
struct MouseDown : Fieldless {};
struct MouseUp : Fieldless {};
struct AfterDelay {
    uint32_t ms = 0;
    bool operator==(const AfterDelay&) const = default;
};
struct KeyPress {
    std::string key;
    bool operator==(const KeyPress&) const = default;
};
}  // namespace trigger

// The event that starts an interaction; "onClick" by default.
struct Trigger : std::variant<trigger::OnClick, trigger::OnHover, trigger::OnPress, trigger::OnDrag,
                              trigger::MouseEnter, trigger::MouseLeave, trigger::MouseDown, trigger::MouseUp,
                              trigger::AfterDelay, trigger::KeyPress> {
    using variant::variant;
    using AfterDelay = trigger::AfterDelay;
    using KeyPress = trigger::KeyPress;
};

// ---------------------------------------------------------------- transition and easing

enum class Direction { Left, Right, Top, Bottom };

namespace transition {
struct Instant : Fieldless {};
struct Dissolve : Fieldless {};
struct SmartAnimate : Fieldless {};
// The five moving transitions; K tells them apart.
template <int K>
struct Directed {
    Direction direction = Direction::Left;
    bool operator==(const Directed&) const = default;
};
using MoveIn = Directed<3>;
using MoveOut = Directed<4>;
using Push = Directed<5>;
using SlideIn = Directed<6>;
using SlideOut = Directed<7>;
}  // namespace transition

// How the screens change; "instant" by default.
struct Transition
    : std::variant<transition::Instant, transition::Dissolve, transition::SmartAnimate, transition::MoveIn,
                   transition::MoveOut, transition::Push, transition::SlideIn, transition::SlideOut> {
    using variant::variant;
    using MoveIn = transition::MoveIn;
    using MoveOut = transition::MoveOut;
    using Push = transition::Push;
    using SlideIn = transition::SlideIn;
    using SlideOut = transition::SlideOut;
};

namespace easing {
struct Linear : Fieldless {};
struct EaseIn : Fieldless {};
struct EaseOut : Fieldless {};
struct EaseInOut : Fieldless {};
struct EaseInBack : Fieldless {};
struct EaseOutBack : Fieldless {};
struct EaseInOutBack : Fieldless {};
struct Gentle : Fieldless {};
struct Quick : Fieldless {};
struct Bouncy : Fieldless {};
struct Slow : Fieldless {};
struct CustomBezier {
    double x1 = 0;
    double y1 = 0;
    double x2 = 0;
    double y2 = 0;
    bool operator==(const CustomBezier&) const = default;
};
struct CustomSpring {
    double mass = 0;
    double stiffness = 0;
    double damping = 0;
    bool operator==(const CustomSpring&) const = default;
};
}  // namespace easing

// The timing curve of a transition. Externally tagged: a name, or {"customBezier": {...}}.
struct Easing
    : std::variant<easing::Linear, easing::EaseIn, easing::EaseOut, easing::EaseInOut, easing::EaseInBack,
                   easing::EaseOutBack, easing::EaseInOutBack, easing::Gentle, easing::Quick, easing::Bouncy,
                   easing::Slow, easing::CustomBezier, easing::CustomSpring> {
    using variant::variant;
    using CustomBezier = easing::CustomBezier;
    using CustomSpring = easing::CustomSpring;
};

// ---------------------------------------------------------------- expressions

enum class ExprOp {
    Add,
    Subtract,
    Multiply,
    Divide,
    Equals,
    NotEqual,
    Less,
    LessOrEqual,
    Greater,
    GreaterOrEqual,
    And,
    Or,
    Not,
    Negate
};

struct Expr;

namespace expr {
// An operator applied to its arguments; any number of them, for every operator.
struct Op {
    ExprOp op = ExprOp::Add;
    std::vector<Expr> args;
    bool operator==(const Op&) const;
};
// A variable collection's current mode.
struct Mode {
    std::string collection;
    bool operator==(const Mode&) const = default;
};
// A variable taken in a given mode.
struct InMode {
    std::string variable;
    std::string mode;
    bool operator==(const InMode&) const = default;
};
}  // namespace expr

// An expression: a literal variable value, an operator, a mode or a variable in a mode. A tree that
// owns its arguments.
struct Expr : std::variant<VariableValue, expr::Op, expr::Mode, expr::InMode> {
    using variant::variant;
    using Op = expr::Op;
    using Mode = expr::Mode;
    using InMode = expr::InMode;
};

// ---------------------------------------------------------------- actions

// A point of an action (an offset): x, y.
using ActionPoint = std::array<double, 2>;

enum class OverlayPosition {
    Center,
    TopLeft,
    TopCenter,
    TopRight,
    BottomLeft,
    BottomCenter,
    BottomRight,
    Manual
};
enum class OverlayAnchor { Screen, TriggerInside, TriggerOutside };

struct Action;

// One branch of a conditional action: its actions run when the condition holds (always, without one).
struct ConditionalBlock {
    std::optional<Expr> condition;
    std::vector<Action> actions;
    bool operator==(const ConditionalBlock&) const;
};

namespace action {
struct Navigate {
    NodeId dest = 0;
    bool preserve_scroll = false;
    bool operator==(const Navigate&) const = default;
};
struct Back : Fieldless {};
struct ScrollTo {
    NodeId dest = 0;
    ActionPoint offset{};
    bool operator==(const ScrollTo&) const = default;
};
struct OpenOverlay {
    NodeId dest = 0;
    OverlayPosition position = OverlayPosition::Center;
    bool close_on_outside = true;
    std::optional<Color> background;
    std::optional<ActionPoint> offset;
    OverlayAnchor anchor = OverlayAnchor::Screen;
    bool operator==(const OpenOverlay&) const = default;
};
struct SwapOverlay {
    NodeId dest = 0;
    bool operator==(const SwapOverlay&) const = default;
};
struct CloseOverlay : Fieldless {};
struct OpenUrl {
    std::string url;
    bool new_tab = true;
    bool operator==(const OpenUrl&) const = default;
};
struct ChangeTo {
    NodeId dest = 0;
    bool operator==(const ChangeTo&) const = default;
};
// "value" is any JSON value, kept as given (null included); how a client combines it with "expr" is
// its own business.
struct SetVariable {
    std::string variable;
    json::Value value;
    std::optional<Expr> expr;
    bool operator==(const SetVariable&) const;
};
struct SetVariableMode {
    std::string collection;
    std::string mode;
    bool operator==(const SetVariableMode&) const = default;
};
struct Conditional {
    std::vector<ConditionalBlock> blocks;
    bool operator==(const Conditional&) const;
};
}  // namespace action

// One step of an interaction's response. Internally tagged by "type".
struct Action : std::variant<action::Navigate, action::Back, action::ScrollTo, action::OpenOverlay,
                             action::SwapOverlay, action::CloseOverlay, action::OpenUrl, action::ChangeTo,
                             action::SetVariable, action::SetVariableMode, action::Conditional> {
    using variant::variant;
    using Navigate = action::Navigate;
    using Back = action::Back;
    using ScrollTo = action::ScrollTo;
    using OpenOverlay = action::OpenOverlay;
    using SwapOverlay = action::SwapOverlay;
    using CloseOverlay = action::CloseOverlay;
    using OpenUrl = action::OpenUrl;
    using ChangeTo = action::ChangeTo;
    using SetVariable = action::SetVariable;
    using SetVariableMode = action::SetVariableMode;
    using Conditional = action::Conditional;
};

// ---------------------------------------------------------------- interaction

// One prototyping rule of a layer (the node property Interactions holds a list of them).
struct Interaction {
    Trigger trigger;
    std::vector<Action> actions;
    Transition transition;
    uint32_t duration_ms = 300;
    Easing easing = easing::EaseOut{};
    uint32_t delay_ms = 0;
    bool operator==(const Interaction&) const = default;
};

// How many arrays and objects the written form opens at its deepest point, the value's own object or
// array counting as 1 (see VariableValue::written_depth). A colour given as text is written as an
// object, so what was read within the nesting budget may be written one level deeper: whoever stores
// these values checks the written depth against the budget, so that what is stored always reads back.
inline constexpr size_t kMaxWrittenDepth = json::TextReader::kDepthBudget - 1;  // what reads back
size_t written_depth(const Expr& e);
size_t written_depth(const Action& a);
size_t written_depth(const std::vector<Interaction>& list);

// ---------------------------------------------------------------- page: flows and prototype settings

// A named starting point of a page's prototype. The start node need not exist.
struct Flow {
    std::string name;
    NodeId start = 0;
    std::string description;
    bool operator==(const Flow&) const = default;
};

enum class DeviceRotation { Portrait, Landscape };

// The default background of a prototype preview: 30/255 grey, opaque.
Color default_prototype_background();

struct PrototypeSettings {
    std::string device = "None";
    Color background = default_prototype_background();
    DeviceRotation rotation = DeviceRotation::Portrait;
    std::string color;
    std::array<double, 2> custom_size{1280.0, 720.0};
    bool responsive = false;
    bool operator==(const PrototypeSettings&) const = default;
};

}  // namespace corvanta::doc

// ---------------------------------------------------------------- JSON descriptions
