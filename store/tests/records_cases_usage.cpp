// The record conformance cases' readers of the usage and running records.
#include <string>
#include <vector>

#include "records_cases.hpp"

namespace records_cases {

void add_usage_runners(Runners& t) {
    t.emplace("blocked", run<std::vector<std::string>>);
    t.emplace("UsageEntry", run<store::UsageEntry>);
    t.emplace("usage", run<std::vector<store::UsageEntry>>);
    t.emplace("WeekActions", run<store::WeekActions>);
    t.emplace("actions", run<std::vector<store::WeekActions>>);
    t.emplace("Running", run<store::Running>);
    t.emplace("Access", run<store::Access>);
}

}  // namespace records_cases
