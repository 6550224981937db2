// A node's interactions read from document text: no input may crash the reader, and whatever it
// accepts and a change may store must be written in a form that every road reads back as the same
// interactions.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvanta/document/records/json/prototype.hpp"
#include "target.hpp"

namespace {

// Arrays and objects open at the deepest point of a value, without recursion.
std::size_t depth_of(const corvanta::json::Value& root) {
    std::size_t deepest = 0;
    std::vector<std::pair<const corvanta::json::Value*, std::size_t>> todo{{&root, 1}};
    while (!todo.empty()) {
        const auto [v, d] = todo.back();
        todo.pop_back();
        if (v->is_array()) {
            deepest = std::max(deepest, d);
            for (const auto& e : v->as_array())
                todo.emplace_back(&e, d + 1);
        } else if (v->is_object()) {
            deepest = std::max(deepest, d);
            for (const auto& [k, e] : v->as_object())
                todo.emplace_back(&e, d + 1);
        }
    }
    return deepest;
}

}  // namespace

CORVANTA_FUZZ_TARGET(data, size) {
    using namespace corvanta;
    using List = std::vector<doc::Interaction>;
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    // The same text on the road of a change's value must not crash either.
    (void)json::from_text_via_value<List>(text);

    auto read = json::from_text<List>(text);
    if (!read.ok()) {
        // Every error read from text carries its position.
        if (!read.error().has_position()) std::abort();
        return 0;
    }
    // What a change may store: the depth checked against the reading budget is the writer's, and a
    // list written deeper than the budget (a colour given as text at the bottom) is refused.
    const json::Value as_value = json::to_value(*read);
    const std::size_t depth = doc::written_depth(*read);
    if (depth != depth_of(as_value)) std::abort();
    if (depth > doc::kMaxWrittenDepth) return 0;
    const std::string written = json::to_text(*read);
    auto again = json::from_text<List>(written);
    auto via_value = json::from_text_via_value<List>(written);
    for (const auto* back : {&again, &via_value}) {
        // Whatever may be stored reads back, as the same interactions.
        if (!back->ok() || !(**back == *read)) std::abort();
    }
    if (again.ok() && json::to_text(*again) != written) std::abort();
    return 0;
}
