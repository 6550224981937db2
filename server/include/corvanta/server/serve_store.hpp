// The file store as the hub's store: every request the hub makes, answered by the server's `Store`.
#pragma once

#include <memory>
#include <string>

#include "corvanta/base/result.hpp"
#include "corvanta/live/hub/store_api.hpp"

namespace corvanta::store {
class Store;
}

namespace corvanta::server {

// The store handed over, or (when that can't be done) the error text; the store is released then.
// Compactions that come due run in the background unless `background_compaction` is off (then on the
// thread that asks for them, as a measure to compare with).
Result<std::unique_ptr<live::hub::HubStore>, std::string> hub_store_of(store::Store&& store,
                                                                       bool background_compaction = true);

}  // namespace corvanta::server
