// Steps of opening the store that other parts of the store fill in: the plugin directory. Until that
// part is linked in, the directory is empty. (The expiry sweep at serving start is in requests/reports.cpp.)
#include "corvanta/store/store.hpp"

namespace corvanta::store {

DirectoryLoad load_plugin_directory(const std::filesystem::path&, const Settings&) {
    return {};
}

}  // namespace corvanta::store
