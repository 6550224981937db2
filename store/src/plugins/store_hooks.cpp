// The store's opening loads the plugin directory through this hook.
#include <memory>

#include "corvanta/store/plugins/directory.hpp"
#include "corvanta/store/requests.hpp"
#include "corvanta/store/store.hpp"

namespace corvanta::store {

DirectoryLoad load_plugin_directory(const std::filesystem::path& data_dir, const Settings& settings,
                                    std::shared_ptr<disk::FileOps> ops) {
    // These are filled by position, so their order must stay that of the fields in
    // DirectoryLimits.
    auto loaded = plugins::Directory::load(
        data_dir, plugins::DirectoryLimits{settings.max_plugins, settings.max_plugin_bytes,
                                           settings.max_plugins_bytes});
    DirectoryLoad out;
    out.directory = std::make_shared<plugins::Directory>(std::move(loaded.directory));
    // The load above is not given these file operations; they are set before the directory is
    // handed out, for what it does afterwards.
    out.directory->set_file_ops(std::move(ops));
    out.notices = std::move(loaded.notices);
    return out;
}

std::optional<uint64_t> Store::directory_lookup(std::string_view id,
                                                const std::optional<std::string>& version) const {
    owner_.check("the store");
    // A store without a directory answers a lookup with nullopt, not with an error.
    if (!directory_) return std::nullopt;
    return directory_->lookup(id, version);
}

Answered<doc::DirectoryReply> Store::directory_handle(bool publisher, const doc::DirectoryRequest& request,
                                                      const BundleChecked& checked) {
    owner_.check("the store");
    if (!directory_) return doc::DirectoryReply::Failed{"plugins aren't available on this server"};
    if (!writes_elsewhere_)
        return directory_->handle(publisher, request, clock::monotonic_now(), nullptr, checked.get());
    // A publish's or an unpublish's files are left to the caller to write (Answered::pending).
    plugins::Directory::Deferred deferred;
    // Passing &deferred instead of nullptr lets the directory hand back work rather than do it
    // here; the branches below look at what it filled in.
    doc::DirectoryReply reply =
        directory_->handle(publisher, request, clock::monotonic_now(), &deferred, checked.get());
    // The true reply waits in pending->answer while the visible one is a Failed placeholder, so a
    // caller that overlooked `pending` would report a failure and not a success that never reached
    // the disk.
    if (deferred.write) {
        auto pending = std::make_shared<PendingWrite>();
        pending->write = std::move(deferred.write);
        pending->commit = std::move(deferred.commit);
        pending->answer = std::move(reply);
        Answered<doc::DirectoryReply> out = doc::DirectoryReply::Failed{"not written yet"};
        out.pending = std::move(pending);
        return out;
    }
    Answered<doc::DirectoryReply> out = std::move(reply);
    // Reached only when there is no write. The closure owns `answer` and calls it when run, so the
    // directory message is built then and not here.
    if (deferred.answer) {
        out.elsewhere =
            AnswerElsewhere{[answer = std::move(deferred.answer)] {
                                return doc::ServerMessage{doc::ServerMessage::Directory{answer()}};
                            },
                            nullptr};
    }
    return out;
}

}  // namespace corvanta::store
