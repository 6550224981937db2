/*
 * Reads access values from JSON and moves the store's records between files and their types. An
 * access can come from a parsed Value, a Content or a TextReader; all three take either a string
 * or a one-member object whose value is null, and end in from_name. The record functions pass
 * their type to the read_record_file and write_record_file templates, with a size cap on the
 * reading side.
 */
#include "corvanta/store/records/records.hpp"

#include "corvanta/base/fs.hpp"
#include "corvanta/base/utf8.hpp"

namespace corvanta::json {

namespace {

// Folds only A to Z, whatever the locale: 'E' is 69, and 69 - 65 + 97 gives 101, 'e'. Bytes
// outside that range must match exactly.
bool ascii_iequal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i];
        char y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

constexpr std::string_view kAccessExpected = "an access (edit, view or comment)";

}  // namespace

// An unknown name is not an error but becomes View, the same as "view" itself: " Comment " gives
// Comment, while "owner" or an empty name gives View.
doc::Access Codec<doc::Access>::from_name(std::string_view name) {
    std::string_view t = utf8::trim_white_space(name);
    if (ascii_iequal(t, "edit")) return doc::Access::Edit;
    if (ascii_iequal(t, "comment")) return doc::Access::Comment;
    return doc::Access::View;
}

Res<doc::Access> Codec<doc::Access>::read(const Value& v) {
    if (v.is_string()) return from_name(v.as_string());
    // The size is tested before begin() is dereferenced; an empty object or one with two members
    // falls through to the error at the end.
    if (v.is_object() && v.as_object().size() == 1) {
        const auto& [name, value] = *v.as_object().begin();
        // The value is judged before the name, so {"edit": 1} fails even though its name is known.
        if (!value.is_null()) return Err{invalid_type(describe(value), "unit variant")};
        return from_name(name);
    }
    return Err{invalid_type(describe(v), kAccessExpected)};
}

Res<doc::Access> Codec<doc::Access>::read(const Content& c, Ctx) {
    if (c.kind() == Kind::String) return from_name(c.as_string());
    if (c.kind() == Kind::Object && c.as_map().size() == 1) {
        const auto& [name, value] = c.as_map().front();
        if (value.kind() != Kind::Null) return Err{invalid_type(describe(value), "unit variant")};
        return from_name(name);
    }
    return Err{invalid_type(describe(c), kAccessExpected)};
}

Res<doc::Access> Codec<doc::Access>::read(TextReader& r) {
    int c = r.peek_ws();
    // peek_ws gives -1 at the end of the input, which gets its own error instead of the invalid
    // type one.
    if (c == -1) return Err{r.peek_error("EOF while parsing a value")};
    if (c == '"') {
        std::string s;
        CV_CHECK(r.parse_string(s));
        return from_name(s);
    }
    if (c != '{') return Err{r.invalid_type(kAccessExpected)};
    // A one-member object: {"edit": null}.
    CV_CHECK(r.enter());
    // peek_ws only looked at the brace; it is consumed here.
    r.eat();
    // A lambda, because CV_CHECK and CV_TRY return early: its failures return to this function, so
    // r.leave() below still runs and balances r.enter().
    auto body = [&]() -> Res<doc::Access> {
        bool first = true;
        // No key at all means the object was {}, which names no access.
        if (!CV_TRY(r.next_key(first))) return Err{r.peek_error("expected an access name")};
        std::string name;
        CV_CHECK(r.parse_string(name));
        CV_CHECK(r.parse_colon());
        int d = r.peek_ws();
        // Looking at the first letter separates a value of another type, reported as such, from a
        // misspelled null, which parse_ident refuses.
        if (d != 'n') return Err{r.invalid_type("unit variant")};
        CV_CHECK(r.parse_ident("null"));
        return from_name(name);
    };
    auto res = body();
    r.leave();
    if (!res.ok()) return Err{r.fix(std::move(res).error())};
    // Only one member was read; whatever follows it is for end_map to accept or refuse.
    CV_CHECK(r.end_map());
    return res;
}

Result<void, std::string> write_meta(const std::filesystem::path& path, const store::Meta& meta) {
    return store::write_record_file(path, meta);
}

Result<void, std::string> write_links(const std::filesystem::path& path,
                                      const std::vector<store::Link>& links) {
    return store::write_record_file(path, links);
}

}  // namespace corvanta::json

namespace corvanta::store {

Result<std::vector<uint8_t>, std::string> read_record_bytes(const std::filesystem::path& path, uint64_t cap) {
    return fs::read_capped(path, cap);
}

Result<void, std::string> write_record_text(const std::filesystem::path& path, std::string_view text) {
    auto r = fs::write_atomic(path, text, false);
    // Callers get a string as their error, so only the text of the file error is passed on.
    if (!r.ok()) return Err{std::move(r).error().text};
    return {};
}

Result<Meta, std::string> read_meta(const std::filesystem::path& path) {
    // The cap follows the kind of record: one for meta, one shared by the lists and one for the
    // running record.
    return read_record_file<Meta>(path, kMetaCap);
}
Result<std::vector<Link>, std::string> read_links(const std::filesystem::path& path) {
    return read_record_file<std::vector<Link>>(path, kListCap);
}
Result<std::vector<ReportInfo>, std::string> read_reports(const std::filesystem::path& path) {
    return read_record_file<std::vector<ReportInfo>>(path, kListCap);
}
Result<std::vector<std::string>, std::string> read_blocked(const std::filesystem::path& path) {
    return read_record_file<std::vector<std::string>>(path, kListCap);
}
Result<std::vector<UsageEntry>, std::string> read_usage(const std::filesystem::path& path) {
    return read_record_file<std::vector<UsageEntry>>(path, kListCap);
}
Result<std::vector<WeekActions>, std::string> read_actions(const std::filesystem::path& path) {
    return read_record_file<std::vector<WeekActions>>(path, kListCap);
}
Result<Running, std::string> read_running(const std::filesystem::path& path) {
    return read_record_file<Running>(path, kRunningCap);
}

Result<void, std::string> write_reports(const std::filesystem::path& path,
                                        const std::vector<ReportInfo>& reports) {
    return write_record_file(path, reports);
}
Result<void, std::string> write_blocked(const std::filesystem::path& path,
                                        const std::vector<std::string>& addresses) {
    return write_record_file(path, addresses);
}

}  // namespace corvanta::store
