// The store's opening loads the plugin directory through this hook.
#include <memory>

#include "corvanta/store/plugins/directory.hpp"
#include "corvanta/store/store.hpp"

namespace corvanta::store {

DirectoryLoad load_plugin_directory(const std::filesystem::path& data_dir, const Settings& settings) {
    auto loaded = plugins::Directory::load(
        data_dir, plugins::DirectoryLimits{settings.max_plugins, settings.max_plugin_bytes,
                                           settings.max_plugins_bytes});
    DirectoryLoad out;
    out.directory = std::make_shared<plugins::Directory>(std::move(loaded.directory));
    out.notices = std::move(loaded.notices);
    return out;
}

}  // namespace corvanta::store
