#include "corvanta/server/serve_store.hpp"

#include "corvanta/store/store.hpp"

namespace corvanta::server {

Result<std::unique_ptr<live::hub::HubStore>, std::string> hub_store_of(store::Store&& store) {
    // Until the store's hub requests are linked in, serving can't start; the store (and its lock) is
    // released at once.
    { store::Store released = std::move(store); }
    return Err{std::string("the store can't answer the hub's requests in this build")};
}

}  // namespace corvanta::server
