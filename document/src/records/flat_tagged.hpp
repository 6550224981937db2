// Records whose kind is internally tagged and flattened into the record's own object (paints,
// effects): the record's own keys are read as they come, every other entry is kept in order, and the
// kind is read from the kept entries once the object has ended.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "corvanta/json/mapping.hpp"

namespace corvanta::doc::detail {

inline constexpr std::string_view kTag = "type";

// A tag's value: one of the names, or a variant's index.
template <size_t N>
json::Res<size_t> variant_of(const json::Content& c, const std::array<std::string_view, N>& names) {
    if (c.kind() == json::Kind::String) {
        for (size_t i = 0; i < N; ++i)
            if (names[i] == c.as_string()) return i;
        return Err{json::unknown_variant(c.as_string(), names.data(), N)};
    }
    if (c.kind() == json::Kind::U64) {
        if (c.as_u64() >= N)
            return Err{json::invalid_value(json::found::integer(c.as_u64()),
                                           "variant index 0 <= i < " + std::to_string(N))};
        return static_cast<size_t>(c.as_u64());
    }
    return Err{json::invalid_type(json::describe(c), "variant identifier")};
}

// Traits: Rec (the record), kExpected ("struct Paint"), kOwnKeys, kNames (variant names),
// read_own(Rec&, i, source...) on each road, read_kind(Rec&, variant, payload map, Ctx).
template <class Traits>
struct FlatTagged {
    using Rec = typename Traits::Rec;
    static constexpr size_t K = Traits::kOwnKeys.size();

    static int own_index(std::string_view key) {
        for (size_t i = 0; i < K; ++i)
            if (Traits::kOwnKeys[i] == key) return static_cast<int>(i);
        return -1;
    }

    // The kind, from the entries that were not the record's own.
    static json::Res<void> finish(Rec& rec, json::Content::Map entries, json::Ctx ctx) {
        std::optional<size_t> tag;
        json::Content::Map rest;
        rest.reserve(entries.size());
        for (auto& [k, v] : entries) {
            if (k == kTag) {
                if (tag) return Err{json::duplicate_field(kTag)};
                tag = CV_TRY(variant_of(v, Traits::kNames));
            } else {
                rest.emplace_back(std::move(k), std::move(v));
            }
        }
        if (!tag) return Err{json::missing_field(kTag)};
        return Traits::read_kind(rec, *tag, json::Content::map(std::move(rest)), ctx);
    }

    static json::Res<Rec> read(const json::Value& v) {
        if (!v.is_object()) return Err{json::invalid_type(json::describe(v), Traits::kExpected)};
        Rec rec{};
        json::Content::Map rest;
        for (const auto& [k, e] : v.as_object()) {
            int i = own_index(k);
            if (i < 0) {
                rest.emplace_back(k, json::Content::from_value(e));
                continue;
            }
            CV_CHECK(Traits::read_own(rec, static_cast<size_t>(i), e));
        }
        CV_CHECK(finish(rec, std::move(rest), json::Ctx{}));
        return rec;
    }

    static json::Res<Rec> read(const json::Content& c, json::Ctx ctx) {
        if (c.kind() != json::Kind::Object)
            return Err{json::invalid_type(json::describe(c), Traits::kExpected)};
        Rec rec{};
        std::array<bool, K> seen{};
        json::Content::Map rest;
        for (const auto& [k, e] : c.as_map()) {
            int i = own_index(k);
            if (i < 0) {
                rest.emplace_back(k, e);
                continue;
            }
            size_t idx = static_cast<size_t>(i);
            if (seen[idx]) return Err{json::duplicate_field(Traits::kOwnKeys[idx])};
            seen[idx] = true;
            CV_CHECK(Traits::read_own(rec, idx, e, ctx));
        }
        CV_CHECK(finish(rec, std::move(rest), ctx));
        return rec;
    }

    static json::Res<Rec> read(json::TextReader& r) {
        int c = r.peek_ws();
        if (c == -1) return Err{r.peek_error("EOF while parsing a value")};
        if (c != '{') return Err{r.invalid_type(Traits::kExpected)};
        CV_CHECK(r.enter());
        r.eat();
        Rec rec{};
        json::Content::Map rest;
        auto body = [&]() -> json::Res<void> {
            std::array<bool, K> seen{};
            bool first = true;
            std::string key;
            while (CV_TRY(r.next_key(first))) {
                CV_CHECK(r.parse_string(key));
                int i = own_index(key);
                if (i < 0) {
                    CV_CHECK(r.parse_colon());
                    rest.emplace_back(key, CV_TRY(r.parse_content()));
                    continue;
                }
                size_t idx = static_cast<size_t>(i);
                if (seen[idx]) return Err{json::duplicate_field(Traits::kOwnKeys[idx])};
                seen[idx] = true;
                CV_CHECK(r.parse_colon());
                CV_CHECK(Traits::read_own(rec, idx, r));
            }
            return {};
        };
        auto res = body();
        r.leave();
        auto end = r.end_map();
        CV_CHECK(json::detail::finish(r, std::move(res), std::move(end)));
        auto kind = finish(rec, std::move(rest), json::Ctx{});
        if (!kind.ok()) return Err{r.fix(std::move(kind).error())};
        return rec;
    }
};

// Reads one payload record from the kept entries, which always form an object.
template <class Variant, size_t I>
json::Res<Variant> payload_as(const json::Content& map, json::Ctx ctx) {
    using A = std::variant_alternative_t<I, typename Variant::variant>;
    return Variant(std::in_place_index<I>, CV_TRY(json::Codec<A>::read(map, ctx)));
}

}  // namespace corvanta::doc::detail
