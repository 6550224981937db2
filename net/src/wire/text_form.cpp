// The text form of management and directory replies, for a client's own error messages.
#include <string>
#include <string_view>
#include "corvanta/base/quote.hpp"

#include "corvanta/net/wire/wire.hpp"
#include "wire/codec.hpp"

namespace corvanta::net::wire {

namespace detail {
namespace {

// Fields whose value is a secret: shown as <hidden>, never in the clear.
bool secret_field(std::string_view name) {
    // The match is exact and on the whole name, so a new secret field is hidden only once its name
    // is added here.
    return name == "token" || name == "owner" || name == "key";
}

void append_quoted(std::string& out, std::string_view s) {
    out += debug_quote(s);
}

// Builds one text in `out`: `put` and `put_record` call each other down the value and only append,
// so the pieces come out in field order. Use a new instance for each text.
class TextForm {
  public:
    std::string out;

    // The branch is picked at compile time by the exact type. A type that fits none of them stops
    // the build at the static_assert instead of printing something vague.
    template <class T>
    void put(const T& x) {
        if constexpr (std::is_same_v<T, uint32_t> || std::is_same_v<T, uint64_t>) {
            out += std::to_string(x);
        } else if constexpr (std::is_same_v<T, bool>) {
            out += x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, std::string>) {
            append_quoted(out, x);
        } else if constexpr (std::is_same_v<T, Bytes>) {
            // File contents never go into a text.
            out += "<" + std::to_string(x.size()) + " bytes>";
        } else if constexpr (std::is_same_v<T, Access>) {
            // Any value other than Edit or Comment is shown as View.
            out += x == Access::Edit ? "Edit" : x == Access::Comment ? "Comment" : "View";
        } else if constexpr (is_optional_v<T>) {
            if (!x) {
                out += "None";
            } else {
                // Nesting follows the types: an optional pair of 1 and true becomes `Some((1,
                // true))`.
                out += "Some(";
                put(*x);
                out += ')';
            }
        } else if constexpr (is_vector_v<T>) {
            out += '[';
            bool first = true;
            for (const auto& e : x) {
                if (!first) out += ", ";
                first = false;
                put(e);
            }
            out += ']';
        } else if constexpr (is_pair_v<T>) {
            out += '(';
            put(x.first);
            out += ", ";
            put(x.second);
            out += ')';
        } else if constexpr (MessageEnum<T>) {
            // The variant itself adds no text; the name shown is that of the alternative it holds.
            std::visit([&](const auto& alt) { put(alt); }, x.v);
        } else if constexpr (Record<T>) {
            put_record(x);
        } else {
            static_assert(dependent_false_v<T>, "no text form for this type");
        }
    }

  private:
    template <class T>
    void put_record(const T& x) {
        out += T::kName;
        size_t count = 0;
        bool unnamed = false;
        // This first walk prints nothing. It counts the fields, and `unnamed` ends up describing
        // the last one, which is the only one in the case tested below.
        for_each_field(x, [&](const char* name, const auto&) {
            ++count;
            unnamed = name[0] == '\0';
            return true;
        });
        // A record without fields is just its name, with no brackets.
        if (count == 0) return;
        if (count == 1 && unnamed) {
            out += '(';
            for_each_field(x, [&](const char*, const auto& field) {
                put(field);
                return true;
            });
            out += ')';
            return;
        }
        out += " { ";
        bool first = true;
        for_each_field(x, [&](const char* name, const auto& field) {
            if (!first) out += ", ";
            first = false;
            out += name;
            out += ": ";
            // The test comes before `put`, so a secret is hidden whatever its type, even inside an
            // optional or a list.
            if (secret_field(name)) {
                out += "<hidden>";
            } else {
                put(field);
            }
            return true;
        });
        out += " }";
    }
};

}  // namespace
}  // namespace detail

std::string reply_text(const doc::ManageReply& reply) {
    detail::TextForm t;
    t.put(reply);
    // `out` is a member and not a local variable, so without the move the return would copy the
    // string.
    return std::move(t.out);
}

std::string reply_text(const doc::DirectoryReply& reply) {
    detail::TextForm t;
    t.put(reply);
    return std::move(t.out);
}

}  // namespace corvanta::net::wire
