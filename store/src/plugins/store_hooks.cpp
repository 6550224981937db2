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

std::optional<uint64_t> Store::directory_lookup(std::string_view id,
                                                const std::optional<std::string>& version) const {
    owner_.check("the store");
    if (!directory_) return std::nullopt;
    return directory_->lookup(id, version);
}

doc::DirectoryReply Store::directory_handle(bool publisher, const doc::DirectoryRequest& request) {
    owner_.check("the store");
    if (!directory_) return doc::DirectoryReply::Failed{"plugins aren't available on this server"};
    return directory_->handle(publisher, request);
}

}  // namespace corvanta::store
