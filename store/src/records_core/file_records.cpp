/*
 * Turns store records into JSON text and back, and writes the meta and link records to disk
 * through file operations the caller supplies. Every way of reading an access ends in the Content
 * overload: a Value is converted to Content first, and a TextReader is parsed into one. Parse and
 * write errors reach the caller as plain strings.
 */
#include "corvanta/store/file_records.hpp"

#include <cctype>

#include "corvanta/json/enums.hpp"

namespace corvanta::json {

namespace {

std::string_view trim_blanks(std::string_view s) {
    // The cast matters: isspace is undefined for a negative char, which bytes above 127 can be.
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front())))
        s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back())))
        s.remove_suffix(1);
    return s;
}

// Only `a` is lowered, so `b` must already be lower case: "EDIT" against "edit" matches, the other
// way round does not.
bool same_ascii(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != b[i]) return false;
    }
    return true;
}

doc::Access access_named(std::string_view name) {
    name = trim_blanks(name);
    if (same_ascii(name, "edit")) return doc::Access::Edit;
    if (same_ascii(name, "comment")) return doc::Access::Comment;
    // Any other name, the empty one included, reads as View instead of failing.
    return doc::Access::View;
}

}  // namespace

Res<doc::Access> Codec<doc::Access>::read(const Content& c, Ctx ctx) {
    if (c.kind() == Kind::String) return access_named(c.as_string());
    if (c.kind() == Kind::Object) {
        const auto& m = c.as_map();
        // Must come before m[0] is touched, since the map may be empty.
        if (m.size() != 1) return Err{invalid_value(found::map, "map with a single key")};
        const doc::Access a = access_named(m[0].first);
        // The name alone isn't enough: the access is returned only once unit_value has accepted
        // the member's value.
        CV_CHECK(detail::unit_value(m[0].second, ctx));
        return a;
    }
    return Err{invalid_type(describe(c), "string or map")};
}

Res<doc::Access> Codec<doc::Access>::read(const Value& v) {
    return read(Content::from_value(v), Ctx{});
}

Res<doc::Access> Codec<doc::Access>::read(TextReader& r) {
    // The whole value is consumed before its shape is judged, so an error found in it afterwards
    // goes through r.fix.
    Content c = CV_TRY(r.parse_content());
    auto res = read(c, Ctx{});
    if (!res.ok()) return Err{r.fix(std::move(res).error())};
    return res;
}

}  // namespace corvanta::json

namespace corvanta::store::json_records {

namespace {
template <class T>
Result<T, std::string> decode(std::string_view text) {
    auto v = json::from_text<T>(text);
    // The error is rendered to text here, as the callers' Result carries a string.
    if (!v.ok()) return Err{v.error().render()};
    return std::move(v).value();
}
}  // namespace

Result<Meta, std::string> decode_meta(std::string_view text) {
    return decode<Meta>(text);
}
Result<std::vector<Link>, std::string> decode_links(std::string_view text) {
    return decode<std::vector<Link>>(text);
}
Result<std::vector<doc::ReportInfo>, std::string> decode_reports(std::string_view text) {
    return decode<std::vector<doc::ReportInfo>>(text);
}
Result<std::vector<std::string>, std::string> decode_texts(std::string_view text) {
    return decode<std::vector<std::string>>(text);
}

std::string meta_text(const Meta& meta) {
    return json::to_pretty_text(meta);
}
std::string links_text(const std::vector<Link>& links) {
    return json::to_pretty_text(links);
}

Result<void, std::string> write_meta(const std::filesystem::path& file, const Meta& meta,
                                     disk::FileOps& ops) {
    auto w = disk::write_atomic(file, meta_text(meta), false, ops);
    if (!w.ok()) return Err{std::move(w).error().text};
    return {};
}

Result<void, std::string> write_links(const std::filesystem::path& file, const std::vector<Link>& links,
                                      disk::FileOps& ops) {
    auto w = disk::write_atomic(file, links_text(links), false, ops);
    if (!w.ok()) return Err{std::move(w).error().text};
    return {};
}

}  // namespace corvanta::store::json_records
