// How the records of records/prototype.hpp read and write JSON: their descriptions for the
// mapping and the codecs built from them. Only sources that read or write those records as JSON
// include it.
#pragma once

#include "corvanta/document/records/json/color.hpp"
#include "corvanta/document/records/json/variable.hpp"
#include "corvanta/document/records/prototype.hpp"
#include "corvanta/json/mapping.hpp"

namespace corvanta::json {

namespace proto_detail {
// Describes the JSON form of prototype behaviour: an Interaction joins a trigger, a list of
// actions, a transition and an easing, and a page's flows and prototype settings follow at the
// end. Triggers, transitions and actions are objects whose "type" key selects the variant, while
// easings and expressions are named by the variant itself. The description is recursive, since a
// conditional action holds blocks and a block holds further actions. The small predicates at the
// top decide when a writer drops a key, so each must accept exactly the value that a missing key
// reads as, or saving and loading would change the document.
inline bool is_false(const bool& b) {
    return !b;
}
// Serves flags whose missing key stands for true, such as new_tab; using is_false there would drop
// the one value that has to be written.
inline bool is_true(const bool& b) {
    return b;
}
inline bool is_zero(const uint32_t& v) {
    return v == 0;
}
// Both coordinates must be zero: (0, 0) is dropped, but (0, 12) is written whole.
inline bool is_origin(const doc::ActionPoint& p) {
    return p[0] == 0 && p[1] == 0;
}
inline bool is_screen(const doc::OverlayAnchor& a) {
    return a == doc::OverlayAnchor::Screen;
}
// The comparison is exact and covers both sides, so 1280 by 720 is dropped while 1280 by 800 is
// written. If the default size of the settings changes, these numbers must change with it.
inline bool is_default_size(const std::array<double, 2>& s) {
    return s[0] == 1280.0 && s[1] == 720.0;
}

// The readers of a type that is only ever read from buffered content: from a value, the value is
// buffered first; from text, the value is buffered and its errors point after it.
template <class T, class Inner>
struct Buffered {
    // All three readers end in Inner::read on a Content, so one set of rules decides what is
    // accepted, whatever the source.
    static Res<T> read(const Value& v) { return Inner::read(Content::from_value(v), Ctx{}); }
    static Res<T> read(const Content& c, Ctx ctx) { return Inner::read(c, ctx); }
    static Res<T> read(TextReader& r) {
        // Checked before parsing so that text holding nothing but white space gets this message at
        // the reader's position.
        if (r.peek_ws() == -1) return Err{r.peek_error("EOF while parsing a value")};
        // A syntax error returns from here, before Inner sees anything; the errors handled below
        // are about content that parsed well but does not fit T.
        Content c = CV_TRY(r.parse_content());
        auto res = Inner::read(c, Ctx{});
        // Inner saw only the buffered copy and knows no place in the text, so the reader adds the
        // position, now that it has consumed the value.
        if (!res.ok()) return Err{r.fix(std::move(res).error())};
        return res;
    }
    template <class W>
    static void write(const T& v, W& w) {
        Inner::write(v, w);
    }
};

// An internally tagged enumeration read from text: an error found in its buffered members points at
// the closing bracket of the value that holds them.
template <class T>
struct TaggedHere {
    using Rules = EnumRules<T>;
    static Res<T> read(const Value& v) { return Rules::internal(v); }
    static Res<T> read(const Content& c, Ctx ctx) { return Rules::internal(c, ctx); }
    static Res<T> read(TextReader& r) {
        // Unlike Buffered, this hands the text reader itself to the rules, and only the error
        // position is adjusted afterwards. That has to happen before anything more is read from r.
        auto res = Rules::internal(r);
        if (!res.ok()) return Err{r.fix(std::move(res).error())};
        return res;
    }
    template <class W>
    static void write(const T& v, W& w) {
        Rules::write(v, w);
    }
};

template <class T>
struct RecordContent {
    // Gives RecordCodec the shape that Buffered expects of its Inner: a read from Content and a
    // write.
    static Res<T> read(const Content& c, Ctx ctx) { return RecordCodec<T>::read(c, ctx); }
    template <class W>
    static void write(const T& v, W& w) {
        RecordCodec<T>::write(v, w);
    }
};
}  // namespace proto_detail

// Every fieldless variant is a record without fields.
template <class T>
requires std::is_base_of_v<doc::Fieldless, T>
struct Describe<T> {
    // Matches by base class, so a new variant derived from doc::Fieldless needs no description of
    // its own. A variant that gains a field needs a full specialization, which takes precedence
    // over this one; otherwise the field would be neither read nor written.
    static constexpr auto desc = record<T>("Fieldless");
};

template <>
struct Describe<doc::Trigger::AfterDelay> {
    // ms has no default, so {"type": "afterDelay", "ms": 800} is complete, while the same object
    // without ms lacks a field.
    static constexpr auto desc =
        record<doc::Trigger::AfterDelay>("AfterDelay", field("ms", &doc::Trigger::AfterDelay::ms));
};
template <>
struct Describe<doc::Trigger::KeyPress> {
    static constexpr auto desc =
        record<doc::Trigger::KeyPress>("KeyPress", field("key", &doc::Trigger::KeyPress::key));
};
template <>
struct Describe<doc::Trigger> {
    // Each variant type needs a Describe: AfterDelay and KeyPress have theirs above, and the
    // others rely on the shared one for fieldless variants. The lower-case names are the stored
    // values of "type", so renaming one would make existing documents unreadable unless the old
    // name is still accepted.
    static constexpr auto desc = tagged_enum<doc::Trigger>(
        "Trigger", "type", struct_variant<doc::trigger::OnClick>("onClick", "Trigger::OnClick"),
        struct_variant<doc::trigger::OnHover>("onHover", "Trigger::OnHover"),
        struct_variant<doc::trigger::OnPress>("onPress", "Trigger::OnPress"),
        struct_variant<doc::trigger::OnDrag>("onDrag", "Trigger::OnDrag"),
        struct_variant<doc::trigger::MouseEnter>("mouseEnter", "Trigger::MouseEnter"),
        struct_variant<doc::trigger::MouseLeave>("mouseLeave", "Trigger::MouseLeave"),
        struct_variant<doc::trigger::MouseDown>("mouseDown", "Trigger::MouseDown"),
        struct_variant<doc::trigger::MouseUp>("mouseUp", "Trigger::MouseUp"),
        struct_variant<doc::trigger::AfterDelay>("afterDelay", "Trigger::AfterDelay"),
        struct_variant<doc::trigger::KeyPress>("keyPress", "Trigger::KeyPress"));
};
CV_JSON_CODEC_ONCE(doc::Trigger);

template <>
struct Describe<doc::Direction> {
    static constexpr auto desc = unit_enum<doc::Direction>("Direction", "left", "right", "top", "bottom");
};
template <int K>
struct Describe<doc::transition::Directed<K>> {
    // The key list does not depend on K, so one partial specialization serves every directed
    // transition. A missing direction takes its default.
    static constexpr auto desc = record<doc::transition::Directed<K>>(
        "Directed", field("direction", &doc::transition::Directed<K>::direction).def());
};
template <>
struct Describe<doc::Transition> {
    // None of these variants has a description under its own name, so each must be either
    // fieldless or a Directed<K>. A new transition with other fields needs its own Describe before
    // it can be listed.
    static constexpr auto desc = tagged_enum<doc::Transition>(
        "Transition", "type", struct_variant<doc::transition::Instant>("instant", "Transition::Instant"),
        struct_variant<doc::transition::Dissolve>("dissolve", "Transition::Dissolve"),
        struct_variant<doc::transition::SmartAnimate>("smartAnimate", "Transition::SmartAnimate"),
        struct_variant<doc::transition::MoveIn>("moveIn", "Transition::MoveIn"),
        struct_variant<doc::transition::MoveOut>("moveOut", "Transition::MoveOut"),
        struct_variant<doc::transition::Push>("push", "Transition::Push"),
        struct_variant<doc::transition::SlideIn>("slideIn", "Transition::SlideIn"),
        struct_variant<doc::transition::SlideOut>("slideOut", "Transition::SlideOut"));
};
CV_JSON_CODEC_ONCE(doc::Transition);

template <>
struct Describe<doc::Easing::CustomBezier> {
    using B = doc::Easing::CustomBezier;
    // The order matters as well as the names: in document text the parameters may also come as an
    // array, matched by position. [0.25, 0.1, 0.25, 1] gives x1 = 0.25, y1 = 0.1, x2 = 0.25 and y2
    // = 1.
    static constexpr auto desc = record<B>("CustomBezier", field("x1", &B::x1), field("y1", &B::y1),
                                           field("x2", &B::x2), field("y2", &B::y2));
};
template <>
struct Describe<doc::Easing::CustomSpring> {
    using S = doc::Easing::CustomSpring;
    // As with the curve above, this order is also the order of the array form: mass, stiffness,
    // damping.
    static constexpr auto desc = record<S>("CustomSpring", field("mass", &S::mass),
                                           field("stiffness", &S::stiffness), field("damping", &S::damping));
};
template <>
struct Describe<doc::Easing> {
    // There is no "type" key here. A preset is just its name, such as "easeIn", while a custom
    // curve is an object with the variant's name as its single key: {"customSpring": {"mass": 1,
    // "stiffness": 100, "damping": 15}}.
    static constexpr auto desc = external_enum<doc::Easing>(
        "Easing", unit<doc::easing::Linear>("linear"), unit<doc::easing::EaseIn>("easeIn"),
        unit<doc::easing::EaseOut>("easeOut"), unit<doc::easing::EaseInOut>("easeInOut"),
        unit<doc::easing::EaseInBack>("easeInBack"), unit<doc::easing::EaseOutBack>("easeOutBack"),
        unit<doc::easing::EaseInOutBack>("easeInOutBack"), unit<doc::easing::Gentle>("gentle"),
        unit<doc::easing::Quick>("quick"), unit<doc::easing::Bouncy>("bouncy"),
        unit<doc::easing::Slow>("slow"),
        struct_variant<doc::easing::CustomBezier>("customBezier", "Easing::CustomBezier"),
        struct_variant<doc::easing::CustomSpring>("customSpring", "Easing::CustomSpring"));
};

// From a JSON value the parameters of a custom curve must be an object; the array form is a
// document-text form only.
CV_JSON_CODEC_ONCE(doc::Easing);

template <>
struct Describe<doc::ExprOp> {
    // Matched to the enumerators by position, so a new operator must take the same place in both
    // lists.
    static constexpr auto desc = unit_enum<doc::ExprOp>(
        "ExprOp", "add", "subtract", "multiply", "divide", "equals", "notEqual", "less", "lessOrEqual",
        "greater", "greaterOrEqual", "and", "or", "not", "negate");
};
template <>
struct Describe<doc::expr::Op> {
    // The operator's key has the same name as the variant that holds it, so "op" appears on two
    // levels: {"op": {"op": "add", "args": [...]}}. The outer one selects the variant, the inner
    // one the operator.
    static constexpr auto desc =
        record<doc::expr::Op>("Op", field("op", &doc::expr::Op::op), field("args", &doc::expr::Op::args));
};
template <>
struct Describe<doc::expr::Mode> {
    static constexpr auto desc =
        record<doc::expr::Mode>("Mode", field("collection", &doc::expr::Mode::collection));
};
template <>
struct Describe<doc::expr::InMode> {
    static constexpr auto desc = record<doc::expr::InMode>(
        "InMode", field("variable", &doc::expr::InMode::variable), field("mode", &doc::expr::InMode::mode));
};
template <>
struct Describe<doc::Expr> {
    // data<> puts the variable value directly under "value", without a record around it; the other
    // three variants hold an object with named fields.
    static constexpr auto desc = external_enum<doc::Expr>(
        "Expr", data<doc::VariableValue>("value"), struct_variant<doc::expr::Op>("op", "Expr::Op"),
        struct_variant<doc::expr::Mode>("mode", "Expr::Mode"),
        struct_variant<doc::expr::InMode>("inMode", "Expr::InMode"));
};
// An expression sits in an action's buffered payload: it is read from buffered content on every road.
CV_JSON_CODEC_ONCE(doc::Expr);

template <>
struct Describe<doc::OverlayPosition> {
    static constexpr auto desc =
        unit_enum<doc::OverlayPosition>("OverlayPosition", "center", "topLeft", "topCenter", "topRight",
                                        "bottomLeft", "bottomCenter", "bottomRight", "manual");
};
template <>
struct Describe<doc::OverlayAnchor> {
    static constexpr auto desc =
        unit_enum<doc::OverlayAnchor>("OverlayAnchor", "screen", "triggerInside", "triggerOutside");
};

template <>
struct Describe<doc::action::Navigate> {
    using A = doc::action::Navigate;
    // The alias is accepted on reading only. {"preserveScroll": true} is written back as
    // "preserve_scroll", and false is not written at all.
    static constexpr auto desc = record<A>("Navigate", field("dest", &A::dest),
                                           field("preserve_scroll", &A::preserve_scroll)
                                               .def()
                                               .alias("preserveScroll")
                                               .skip_if(&proto_detail::is_false));
};
template <>
struct Describe<doc::action::ScrollTo> {
    using A = doc::action::ScrollTo;
    static constexpr auto desc =
        record<A>("ScrollTo", field("dest", &A::dest),
                  field("offset", &A::offset).def().skip_if(&proto_detail::is_origin));
};
template <>
struct Describe<doc::action::OpenOverlay> {
    using A = doc::action::OpenOverlay;
    // close_on_outside is written whether true or false, but an unset offset and the Screen anchor
    // are left out. offset has no def() because its unset state is an empty optional, not a
    // default point.
    static constexpr auto desc = record<A>(
        "OpenOverlay", field("dest", &A::dest), field("position", &A::position).def(),
        field("close_on_outside", &A::close_on_outside).def().alias("closeOnOutside"),
        field("background", &A::background), field("offset", &A::offset).skip_if(&is_none<doc::ActionPoint>),
        field("anchor", &A::anchor).def().skip_if(&proto_detail::is_screen));
};
template <>
struct Describe<doc::action::SwapOverlay> {
    static constexpr auto desc =
        record<doc::action::SwapOverlay>("SwapOverlay", field("dest", &doc::action::SwapOverlay::dest));
};
template <>
struct Describe<doc::action::OpenUrl> {
    using A = doc::action::OpenUrl;
    // Three spellings lead to one member. "openInNewTab": false sets new_tab to false and is
    // written back as "new_tab": false; true is the value left out. Giving two of the spellings in
    // one object repeats the field.
    static constexpr auto desc = record<A>("OpenUrl", field("url", &A::url),
                                           field("new_tab", &A::new_tab)
                                               .def()
                                               .alias("newTab")
                                               .alias("openInNewTab")
                                               .skip_if(&proto_detail::is_true));
};
template <>
struct Describe<doc::action::ChangeTo> {
    static constexpr auto desc =
        record<doc::action::ChangeTo>("ChangeTo", field("dest", &doc::action::ChangeTo::dest));
};
template <>
struct Describe<doc::action::SetVariable> {
    using A = doc::action::SetVariable;
    // value is written even when expr is set, so both can stand in the same object; only an unset
    // expr is left out.
    static constexpr auto desc =
        record<A>("SetVariable", field("variable", &A::variable), field("value", &A::value),
                  field("expr", &A::expr).skip_if(&is_none<doc::Expr>));
};
template <>
struct Describe<doc::action::SetVariableMode> {
    using A = doc::action::SetVariableMode;
    static constexpr auto desc =
        record<A>("SetVariableMode", field("collection", &A::collection), field("mode", &A::mode));
};
template <>
struct Describe<doc::action::Conditional> {
    static constexpr auto desc =
        record<doc::action::Conditional>("Conditional", field("blocks", &doc::action::Conditional::blocks));
};
template <>
struct Describe<doc::Action> {
    // Only Back and CloseOverlay have no description above, so they must be fieldless. A new
    // action needs its record's Describe and a row here.
    static constexpr auto desc = tagged_enum<doc::Action>(
        "Action", "type", struct_variant<doc::action::Navigate>("navigate", "Action::Navigate"),
        struct_variant<doc::action::Back>("back", "Action::Back"),
        struct_variant<doc::action::ScrollTo>("scrollTo", "Action::ScrollTo"),
        struct_variant<doc::action::OpenOverlay>("openOverlay", "Action::OpenOverlay"),
        struct_variant<doc::action::SwapOverlay>("swapOverlay", "Action::SwapOverlay"),
        struct_variant<doc::action::CloseOverlay>("closeOverlay", "Action::CloseOverlay"),
        struct_variant<doc::action::OpenUrl>("openUrl", "Action::OpenUrl"),
        struct_variant<doc::action::ChangeTo>("changeTo", "Action::ChangeTo"),
        struct_variant<doc::action::SetVariable>("setVariable", "Action::SetVariable"),
        struct_variant<doc::action::SetVariableMode>("setVariableMode", "Action::SetVariableMode"),
        struct_variant<doc::action::Conditional>("conditional", "Action::Conditional"));
};
CV_JSON_CODEC_ONCE(doc::Action);

template <>
struct Describe<doc::ConditionalBlock> {
    using B = doc::ConditionalBlock;
    // A block without a condition is written without the key, not with a null. actions may be
    // missing, unlike in an Interaction, where it has no default.
    static constexpr auto desc =
        record<B>("ConditionalBlock", field("condition", &B::condition).skip_if(&is_none<doc::Expr>),
                  field("actions", &B::actions).def());
};
// A block sits in a conditional action's buffered payload: read from buffered content on every road.
CV_JSON_CODEC_ONCE(doc::ConditionalBlock);

template <>
struct Describe<doc::Interaction> {
    using I = doc::Interaction;
    // Of the two times, duration_ms is written even when zero and delay_ms only when it is not. An
    // interaction with "durationMs": 300 and "delayMs": 0 is thus written back with "duration_ms":
    // 300 and no delay key.
    static constexpr auto desc = record<I>(
        "Interaction", field("trigger", &I::trigger).def(), field("actions", &I::actions),
        field("transition", &I::transition).def(),
        field("duration_ms", &I::duration_ms).def().alias("durationMs"), field("easing", &I::easing).def(),
        field("delay_ms", &I::delay_ms).def().alias("delayMs").skip_if(&proto_detail::is_zero));
};

// From a JSON value a field given under two of its spellings ("duration_ms" and "durationMs") is a
// repeated field, as on the other roads.
CV_JSON_CODEC_ONCE(doc::Interaction);

template <>
struct Describe<doc::Flow> {
    using F = doc::Flow;
    // A flow needs its name and start; a missing description takes its default, and the key is
    // written even when empty.
    static constexpr auto desc = record<F>("Flow", field("name", &F::name), field("start", &F::start),
                                           field("description", &F::description).def());
};
// Flows sit in the buffered payload of a page's kind: read from buffered content on every road.
CV_JSON_CODEC_ONCE(doc::Flow);

template <>
struct Describe<doc::DeviceRotation> {
    static constexpr auto desc = unit_enum<doc::DeviceRotation>("DeviceRotation", "portrait", "landscape");
};
template <>
struct Describe<doc::PrototypeSettings> {
    using P = doc::PrototypeSettings;
    // device, background and rotation are written in every case, the other three only when they
    // differ from an empty colour, 1280 by 720 and false. is_empty is given its type explicitly
    // for color, the one string tested this way here.
    static constexpr auto desc =
        record<P>("PrototypeSettings", field("device", &P::device).def(),
                  field("background", &P::background).def(), field("rotation", &P::rotation).def(),
                  field("color", &P::color).def().skip_if(&is_empty<std::string>),
                  field("custom_size", &P::custom_size)
                      .def()
                      .alias("customSize")
                      .skip_if(&proto_detail::is_default_size),
                  field("responsive", &P::responsive).def().skip_if(&proto_detail::is_false));
};
// The settings sit in the buffered payload of a page's kind: read from buffered content on every road.
CV_JSON_CODEC_ONCE(doc::PrototypeSettings);

}  // namespace corvanta::json
