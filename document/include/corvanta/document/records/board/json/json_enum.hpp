// The codec of an enumeration with data that is also read on its own from document text: as the
// generic one, but an error raised while its buffered body is read gets the position reached after
// the value (the generic reader leaves that to an enclosing list or record, and a value read on its
// own has none).
//
// Use: template <> struct json::Codec<MyEnum> : doc::PositionedEnumCodec<MyEnum> {};
#pragma once

#include "corvanta/json/mapping.hpp"

namespace corvanta::doc {

template <class T>
struct PositionedEnumCodec {
    using Rules = json::EnumRules<T>;
    static constexpr const auto& desc = json::Describe<T>::desc;

    static json::Res<T> read(const json::Value& v) {
        switch (desc.tagging) {
            case json::Tagging::Internal:
                return Rules::internal(v);
            case json::Tagging::Adjacent:
                return Rules::adjacent(v);
            case json::Tagging::External:
                return Rules::external(v);
            case json::Tagging::Untagged:
                return Rules::untagged(json::Content::from_value(v));
        }
        return Err{json::Error{"unreachable"}};
    }
    static json::Res<T> read(const json::Content& c, json::Ctx ctx) {
        switch (desc.tagging) {
            case json::Tagging::Internal:
                return Rules::internal(c, ctx);
            case json::Tagging::Adjacent:
                return Rules::adjacent(c, ctx);
            case json::Tagging::External:
                return Rules::external(c, ctx);
            case json::Tagging::Untagged:
                return Rules::untagged(c);
        }
        return Err{json::Error{"unreachable"}};
    }
    static json::Res<T> read(json::TextReader& r) {
        json::Res<T> res = read_unpositioned(r);
        if (!res.ok()) return Err{r.fix(std::move(res).error())};
        return res;
    }
    template <class W>
    static void write(const T& v, W& w) {
        Rules::write(v, w);
    }

  private:
    static json::Res<T> read_unpositioned(json::TextReader& r) {
        switch (desc.tagging) {
            case json::Tagging::Internal:
                return Rules::internal(r);
            case json::Tagging::Adjacent:
                return Rules::adjacent(r);
            case json::Tagging::External:
                return Rules::external(r);
            case json::Tagging::Untagged: {
                if (r.peek_ws() == -1) return Err{r.peek_error("EOF while parsing a value")};
                json::Content c = CV_TRY(r.parse_content());
                return Rules::untagged(c);
            }
        }
        return Err{json::Error{"unreachable"}};
    }
};

}  // namespace corvanta::doc
