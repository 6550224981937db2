/*
 * Renders management replies and the records inside them as readable debug text. The debug_text of
 * a record lists its members through Fields, which formats each value with show; show in turn
 * calls debug_text for nested records and itself for the contents of optionals, vectors and pairs,
 * so nesting needs no special handling. The debug_text of a ManageReply visits the variant and
 * picks the layout by the type it holds.
 */
#include "corvanta/store/records/reply_text.hpp"
#include "corvanta/base/quote.hpp"

#include <cstdio>
#include <optional>
#include <type_traits>
#include <vector>

namespace corvanta::store {

std::string debug_text(doc::Access access) {
    switch (access) {
        case doc::Access::Edit:
            return "Edit";
        case doc::Access::Comment:
            return "Comment";
        // Covers View and also a value outside the enum, so a text is returned in every case.
        default:
            return "View";
    }
}

namespace {

std::string show(const std::string& s) {
    return debug_quote(s);
}
// A string literal passed to show would land here, since pointer to bool is a standard conversion
// and beats the one to std::string; pass text as std::string.
std::string show(bool b) {
    return b ? "true" : "false";
}
std::string show(uint64_t v) {
    return std::to_string(v);
}
// Needed beside the uint64_t overload: without it a uint32_t could convert equally well to bool or
// to uint64_t, and the call would be ambiguous.
std::string show(uint32_t v) {
    return std::to_string(v);
}
std::string show(doc::Access a) {
    return debug_text(a);
}
// Takes part only for types that have a debug_text; this is the step that lets a record hold
// another record.
template <class T>
requires requires(const T& t) {
    debug_text(t);
}
std::string show(const T& v) {
    return debug_text(v);
}
template <class T>
std::string show(const std::optional<T>& v) {
    // An optional string holding x gives Some("x"), and an empty optional gives None without
    // quotes, so it can't be mistaken for the string "None".
    return v ? "Some(" + show(*v) + ")" : "None";
}
template <class T>
std::string show(const std::vector<T>& v) {
    std::string out = "[";
    for (size_t i = 0; i < v.size(); ++i) {
        // The separator goes before every element but the first: 1 and 2 give [1, 2], and an empty
        // vector gives [].
        if (i) out += ", ";
        out += show(v[i]);
    }
    return out + "]";
}
template <class A, class B>
std::string show(const std::pair<A, B>& p) {
    return "(" + show(p.first) + ", " + show(p.second) + ")";
}

// "Name { a: 1, b: \"x\" }".
class Fields {
  public:
    // Leaves the brace open. For NewLink the text grows from `NewLink {` to `NewLink { link: ...`,
    // then `, token: ...`, and done() adds the closing ` }`.
    explicit Fields(std::string_view name) : out_(name) { out_ += " {"; }
    template <class T>
    Fields& add(std::string_view name, const T& value) {
        out_ += first_ ? " " : ", ";
        first_ = false;
        out_ += name;
        out_ += ": ";
        out_ += show(value);
        return *this;
    }
    // Builds a new string and leaves out_ open; without any add the result is `Name { }`.
    std::string done() { return out_ + " }"; }

  private:
    std::string out_;
    // True until the first add, which puts a space after the brace where later ones put a comma.
    bool first_ = true;
};

}  // namespace

std::string debug_text(const doc::FileInfo& v) {
    return Fields("FileInfo")
        .add("id", v.id)
        .add("name", v.name)
        .add("created", v.created)
        .add("updated", v.updated)
        .add("seq", v.seq)
        .add("bytes", v.bytes)
        .add("people", v.people)
        .done();
}

std::string debug_text(const doc::FileRow& v) {
    // `info` is a record itself and comes out nested, as FileRow { info: FileInfo { id: ... },
    // opened: ... }.
    return Fields("FileRow")
        .add("info", v.info)
        .add("opened", v.opened)
        .add("expires", v.expires)
        .add("open", v.open)
        .add("ip", v.ip)
        .add("reports", v.reports)
        .done();
}

std::string debug_text(const doc::LinkInfo& v) {
    return Fields("LinkInfo")
        .add("id", v.id)
        .add("file", v.file)
        .add("access", v.access)
        .add("label", v.label)
        .add("created", v.created)
        .done();
}

std::string debug_text(const doc::NewLink& v) {
    return Fields("NewLink").add("link", v.link).add("token", v.token).done();
}

std::string debug_text(const doc::OwnedFile& v) {
    return Fields("OwnedFile").add("name", v.name).add("links", v.links).add("expires", v.expires).done();
}

std::string debug_text(const doc::TeamFile& v) {
    return Fields("TeamFile").add("file", v.file).add("access", v.access).done();
}

std::string debug_text(const doc::ReportInfo& v) {
    return Fields("ReportInfo")
        .add("at", v.at)
        .add("file", v.file)
        .add("name", v.name)
        .add("link", v.link)
        .add("ip", v.ip)
        .add("reason", v.reason)
        .done();
}

// The branch is chosen at compile time for each alternative, so each one touches only members its
// type has. Three layouts result: the bare name for Ready and Done, Name { ... } for replies with
// named members, and Name(...) for those that wrap a single value.
std::string debug_text(const doc::ManageReply& reply) {
    using R = doc::ManageReply;
    return std::visit(
        [](const auto& m) -> std::string {
            using M = std::remove_cvref_t<decltype(m)>;
            if constexpr (std::is_same_v<M, R::Ready> || std::is_same_v<M, R::Done>) {
                return std::string(M::kName);
            } else if constexpr (std::is_same_v<M, R::Published>) {
                return Fields(M::kName).add("file", m.file).add("edit", m.edit).add("view", m.view).done();
            } else if constexpr (std::is_same_v<M, R::Hosted>) {
                return Fields(M::kName)
                    .add("file", m.file)
                    .add("edit", m.edit)
                    .add("view", m.view)
                    .add("owner", m.owner)
                    .add("expires", m.expires)
                    .done();
            } else if constexpr (std::is_same_v<M, R::Failed>) {
                return Fields(M::kName).add("reason", m.reason).done();
            } else if constexpr (std::is_same_v<M, R::Code>) {
                return Fields(M::kName).add("code", m.code).done();
            } else if constexpr (std::is_same_v<M, R::Team>) {
                return Fields(M::kName).add("web", m.web).add("files", m.files).done();
            } else if constexpr (std::is_same_v<M, R::Files>) {
                return std::string(M::kName) + "(" + show(m.files) + ")";
            } else if constexpr (std::is_same_v<M, R::Links>) {
                return std::string(M::kName) + "(" + show(m.links) + ")";
            } else if constexpr (std::is_same_v<M, R::Link>) {
                return std::string(M::kName) + "(" + show(m.link) + ")";
            } else if constexpr (std::is_same_v<M, R::Listing>) {
                return std::string(M::kName) + "(" + show(m.rows) + ")";
            } else if constexpr (std::is_same_v<M, R::Reports>) {
                return std::string(M::kName) + "(" + show(m.reports) + ")";
            } else if constexpr (std::is_same_v<M, R::Blocked>) {
                return std::string(M::kName) + "(" + show(m.addresses) + ")";
            } else {
                // The last branch accepts Owned alone: a new alternative added to the variant
                // stops the build here until it gets a branch of its own.
                static_assert(std::is_same_v<M, R::Owned>);
                return std::string(M::kName) + "(" + show(m.files) + ")";
            }
        },
        reply.v);
}

}  // namespace corvanta::store
