// Live-session hosting as serving starts it.
#include "corvanta/server/serve.hpp"
#include "corvanta/store/store.hpp"

namespace corvanta::server {

Result<std::unique_ptr<Hosting>, std::string> start_hosting(fs::UniqueFd listener, store::Store&& store,
                                                            const live::HostingLimits&) {
    // Until live-session hosting is linked in, serving can't start; the store is released at once.
    { store::Store released = std::move(store); }
    listener.reset();
    return Err{std::string("live-session hosting isn't part of this build")};
}

}  // namespace corvanta::server
