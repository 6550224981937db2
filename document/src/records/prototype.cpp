/*
 * Works out how deeply the JSON of interactions, actions and expressions nests without writing it,
 * and defines the codecs of triggers, transitions and easings. The written_depth overloads call
 * each other down the tree, from the interaction list through actions and conditional blocks to
 * expressions, each adding the containers of its own written form. They repeat that form by hand,
 * so a change in how a record is written has to be matched here.
 */
#include "corvanta/document/records/json/prototype.hpp"

#include <algorithm>
#include <utility>

namespace corvanta::doc {

Color default_prototype_background() {
    const float grey = 30.0f / 255.0f;
    return {grey, grey, grey, 1.0f};
}

namespace {

// Containers opened at the deepest point of a JSON value (0 for a scalar), without recursion.
size_t value_depth(const json::Value& root) {
    size_t deepest = 0;
    // Each entry pairs a value with its level, the root being 1. Only containers raise the result:
    // in [[5]] the 5 is queued at level 3 and ignored, which leaves 2. An empty array still counts
    // 1.
    std::vector<std::pair<const json::Value*, size_t>> todo{{&root, 1}};
    while (!todo.empty()) {
        const auto [v, d] = todo.back();
        todo.pop_back();
        if (v->is_array()) {
            deepest = std::max(deepest, d);
            for (const json::Value& e : v->as_array())
                todo.emplace_back(&e, d + 1);
        } else if (v->is_object()) {
            deepest = std::max(deepest, d);
            for (const auto& [k, e] : v->as_object())
                todo.emplace_back(&e, d + 1);
        }
    }
    return deepest;
}

size_t actions_depth(const std::vector<Action>& actions) {
    size_t deepest = 0;
    for (const Action& a : actions)
        deepest = std::max(deepest, written_depth(a));
    return 1 + deepest;  // the array
}

}  // namespace

size_t written_depth(const Expr& e) {
    // {"value": v}, {"op": {"op": .., "args": [..]}}, {"mode": {..}}, {"inMode": {..}}
    if (const auto* v = std::get_if<VariableValue>(&e)) return 1 + v->written_depth();
    if (const auto* op = std::get_if<expr::Op>(&e)) {
        size_t deepest = 0;
        for (const Expr& arg : op->args)
            deepest = std::max(deepest, written_depth(arg));
        // Two objects and the args array make 3, even with no arguments. One number literal as
        // argument has depth 2, so the operation has 5.
        return 3 + deepest;
    }
    return 2;
}

size_t written_depth(const Action& a) {
    // The action's own object holds its type and fields.
    if (const auto* s = std::get_if<action::ScrollTo>(&a))
        return s->offset[0] == 0 && s->offset[1] == 0 ? 1 : 2;
    if (const auto* o = std::get_if<action::OpenOverlay>(&a)) return o->background || o->offset ? 2 : 1;
    if (const auto* s = std::get_if<action::SetVariable>(&a)) {
        // Value and expression are siblings, so the deeper one counts, not their sum.
        return 1 + std::max(value_depth(s->value), s->expr ? written_depth(*s->expr) : 0);
    }
    if (const auto* c = std::get_if<action::Conditional>(&a)) {
        size_t deepest = 0;  // of one block: {"condition": e, "actions": [..]}
        for (const ConditionalBlock& b : c->blocks) {
            const size_t cond = b.condition ? written_depth(*b.condition) : 0;
            // With no condition and one action of depth 1, actions_depth gives 2, this block 3 and
            // the whole conditional 5.
            deepest = std::max(deepest, 1 + std::max(cond, actions_depth(b.actions)));
        }
        return 2 + deepest;  // the action and its list of blocks
    }
    return 1;
}

size_t written_depth(const std::vector<Interaction>& list) {
    size_t deepest = 0;
    for (const Interaction& i : list) {
        // trigger and transition are objects; a custom easing is {"name": {..}}.
        const size_t easing = std::holds_alternative<easing::CustomBezier>(i.easing) ||
                                      std::holds_alternative<easing::CustomSpring>(i.easing)
                                  ? 2
                                  : 0;
        // With a custom easing and no actions this is 1 + max(1, 2, 1) = 3, and the list around it
        // makes 4.
        deepest = std::max(deepest, 1 + std::max({size_t{1}, easing, actions_depth(i.actions)}));
    }
    return 1 + deepest;
}

}  // namespace corvanta::doc

namespace corvanta::json {

namespace {

struct EasingCodec {
    using Rules = EnumRules<doc::Easing>;
    static Res<doc::Easing> read(const Value& v) {
        // Refuses an array as the body of a custom easing before Rules::external sees it. Only
        // this road has the check; the size test also keeps begin() valid.
        if (v.is_object() && v.as_object().size() == 1) {
            const auto& [name, body] = *v.as_object().begin();
            if ((name == "customBezier" || name == "customSpring") && body.is_array())
                return Err{invalid_type(found::seq, "struct variant")};
        }
        return Rules::external(v);
    }
    static Res<doc::Easing> read(const Content& c, Ctx ctx) { return Rules::external(c, ctx); }
    // A name that needs parameters points at the name.
    static Res<doc::Easing> read(TextReader& r) {
        // Has to be noted before the read, which moves the reader on. Errors of a value that
        // doesn't start with a quote are returned unchanged.
        bool name = r.peek_ws() == '"';
        auto res = Rules::external(r);
        if (!res.ok() && name) return Err{r.fix(std::move(res).error())};
        return res;
    }
    template <class W>
    static void write(const doc::Easing& v, W& w) {
        Rules::write(v, w);
    }
};

}  // namespace

CV_JSON_CODEC_DEFINE(doc::Trigger, proto_detail::TaggedHere<doc::Trigger>)
CV_JSON_CODEC_DEFINE(doc::Transition, proto_detail::TaggedHere<doc::Transition>)
CV_JSON_CODEC_DEFINE(doc::Easing, EasingCodec)

}  // namespace corvanta::json

namespace corvanta::doc {

bool expr::Op::operator==(const Op& o) const {
    return op == o.op && args == o.args;
}
bool ConditionalBlock::operator==(const ConditionalBlock& o) const {
    return condition == o.condition && actions == o.actions;
}
bool action::SetVariable::operator==(const SetVariable& o) const {
    return variable == o.variable && value == o.value && expr == o.expr;
}
// Blocks compare their actions, which may be conditionals again, so the comparison goes as deep as
// the nesting.
bool action::Conditional::operator==(const Conditional& o) const {
    return blocks == o.blocks;
}

}  // namespace corvanta::doc
