// Live-session hosting as serving starts it: the store, seen through the hub's store interface, moves
// into the hub thread.
#include "corvanta/live/hosting.hpp"

#include "corvanta/server/serve.hpp"
#include "corvanta/server/serve_store.hpp"
#include "corvanta/store/store.hpp"

namespace corvanta::server {

namespace {

// The optional lets release() destroy the host while this object lives on; after that, stop()
// finds it empty and does nothing.
class LiveHosting : public Hosting {
  public:
    explicit LiveHosting(live::Hosting h) : hosting_(std::move(h)) {}
    void stop() override {
        if (hosting_) hosting_->stop();
    }
    void release() override {
        // serving_run has already called stop() by this point, so the host's stop() runs twice
        // there; a lone release() still stops before it destroys.
        stop();
        hosting_.reset();
    }

  private:
    std::optional<live::Hosting> hosting_;
};

}  // namespace

Result<std::unique_ptr<Hosting>, std::string> start_hosting(fs::UniqueFd listener, store::Store&& store,
                                                            const live::HostingLimits& limits) {
    auto hub_store = hub_store_of(std::move(store));
    if (!hub_store) return Err{std::move(hub_store).error()};
    // The listener gives up its descriptor only here, so an error above leaves it with its owner,
    // the parameter.
    auto started =
        live::hosting::start(net::Socket(listener.release()), std::move(hub_store).value(), limits);
    if (!started) return Err{std::move(started).error()};
    return std::unique_ptr<Hosting>(std::make_unique<LiveHosting>(std::move(started).value()));
}

}  // namespace corvanta::server
