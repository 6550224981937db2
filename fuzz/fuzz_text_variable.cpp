// Reading a text layer's content, a variable, a variable value and a shared style from document text:
// no input may crash a reader, and whatever reads must be written in a form that reads back unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "corvanta/document/records/json/style.hpp"
#include "corvanta/document/records/json/text.hpp"
#include "corvanta/document/records/json/variable.hpp"
#include "target.hpp"

namespace {

namespace json = corvanta::json;

template <class T>
void check_round_trip(const T& x) {
    const std::string text = json::to_text(x);
    auto again = json::from_text<T>(text);
    if (!again.ok() || !(*again == x)) std::abort();
    auto via_value = json::from_text_via_value<T>(text);
    if (!via_value.ok() || !(*via_value == x)) std::abort();
    auto pretty = json::from_text<T>(json::to_pretty_text(x));
    if (!pretty.ok() || !(*pretty == x)) std::abort();
}

template <class T>
void read_text(std::string_view text) {
    auto r = json::from_text<T>(text);
    if (r.ok()) {
        check_round_trip(*r);
    } else if (r.error().fmt().empty()) {
        std::abort();
    }
}

}  // namespace

CORVANTA_FUZZ_TARGET(data, size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    read_text<corvanta::doc::TextData>(text);
    read_text<corvanta::doc::Variable>(text);
    read_text<corvanta::doc::VariableValue>(text);
    read_text<corvanta::doc::Style>(text);
    // Inside expressions a variable value is read from buffered content.
    json::TextReader r(text);
    auto content = r.parse_content();
    if (content.ok()) {
        auto v = json::from_content<corvanta::doc::VariableValue>(*content);
        if (v.ok()) check_round_trip(*v);
    }
    return 0;
}
