// Steps of opening the store that other parts of the store fill in: the plugin directory and the
// expiry sweep at serving start. Until those parts are linked in, the directory is empty and the sweep
// does nothing.
#include "corvanta/store/store.hpp"

namespace corvanta::store {

DirectoryLoad load_plugin_directory(const std::filesystem::path&, const Settings&) {
    return {};
}

void Store::sweep_at_open() {}

}  // namespace corvanta::store
