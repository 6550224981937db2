// The readers behind the record conformance cases, by the type name a case gives. Their instantiations
// are shared between two sources.
#pragma once

#include <functional>
#include <map>
#include <string>

#include "corvanta/store/records/records.hpp"

namespace records_cases {

namespace json = corvanta::json;
namespace store = corvanta::store;

struct Outcome {
    bool ok = false;
    std::string error;
    std::string compact;
    std::string written;
};

template <class T>
Outcome run(const std::string& input) {
    auto r = store::decode_record<T>(input);
    Outcome o;
    if (!r.ok()) {
        o.error = r.error();
        return o;
    }
    o.ok = true;
    o.compact = json::to_text(*r);
    o.written = store::layout_record(*r);
    return o;
}

using Runners = std::map<std::string, std::function<Outcome(const std::string&)>>;

// Adds the readers of the usage and running records.
void add_usage_runners(Runners& t);

}  // namespace records_cases
