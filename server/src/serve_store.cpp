/*
 * Puts the store behind the interface the hub calls, by wrapping it in one object that owns it and
 * hands requests on to it. hub_store_of moves the store in; the constructor first sets where its
 * slow work runs and then gives up the opening thread's ownership. Longer work is spread over
 * several calls, such as start_open and take_opened or begin_flush and finish_flush, with the
 * hub's callbacks moved on into the store. The calls that may block sit on a second base class of
 * the same object, which the hub reaches through waits().
 */
#include "corvanta/server/serve_store.hpp"

#include <memory>
#include <span>

#include "corvanta/store/plugins/module_check.hpp"
#include "corvanta/store/store.hpp"

namespace corvanta::server {

namespace {

namespace hub = live::hub;

// The server's store answering the hub; it lives on the hub thread from now on. Every request is the
// store's own. The hub serves with its HubStore face, whose calls the hub makes only once what they need
// of the store's background work has ended; the calls that wait for that work are its StoreWaits face,
// the stop's.
class StoreHub final : public hub::HubStore, public hub::StoreWaits {
  public:
    // The one flag sets both switches, so a caller can't move compactions to the background and
    // leave request writes on the hub's thread, or the reverse. release_owner() comes last because
    // the settings above it are still calls made by the thread that opened the store.
    StoreHub(store::Store s, bool background_compaction) : s_(std::move(s)) {
        // Compactions that come due while serving don't hold up the hub's rounds.
        s_.set_background_compaction(background_compaction);
        // What requests write or delete (a publish's folder, a removed file's, a plugin's bundle, a
        // library's version) is written on the hub's publish worker, not on the hub's thread.
        s_.set_writes_elsewhere(background_compaction);
        // Opened on the main thread; from here on the hub's thread runs (and finally closes) it.
        s_.release_owner();
    }

    std::optional<std::string> admit_connection(const net::IpAddr& a) override {
        return s_.admit_connection(a);
    }
    std::vector<std::string> expiry_due() override { return s_.expiry_due(); }
    std::shared_ptr<store::PendingWrite> expire_file(std::string_view file) override {
        return s_.expire_file(file);
    }
    std::optional<std::string> check_server_key(std::string_view key) override {
        return s_.check_server_key(key);
    }
    Result<hub::LinkGrant, std::string> check_link(std::string_view file, std::string_view token) override {
        return s_.check_link(file, token);
    }
    // There are three outcomes: an error, a session, or success with an empty optional, so a
    // caller has to test both layers before using the session. take_opened() answers in the same
    // shape.
    Result<std::optional<doc::Session>, std::string> start_open(std::string_view file,
                                                                std::function<void()> done) override {
        return s_.start_open(file, std::move(done));
    }
    Result<std::optional<doc::Session>, std::string> take_opened(std::string_view file) override {
        return s_.take_opened(file);
    }
    hub::HostInfo host_info(std::string_view file) override { return s_.host_info(file); }
    void log_changes(std::string_view file, doc::Session& session) override { s_.log_changes(file, session); }
    // The returned bool answers the call itself; whether the flush was kept arrives separately, as
    // the argument of done.
    bool begin_flush(std::function<void(bool kept)> done) override { return s_.begin_flush(std::move(done)); }
    bool flush_due() const override { return s_.flush_due(); }
    std::vector<std::string> finish_flush() override { return s_.finish_flush(); }
    bool settled(std::string_view file, bool opening) override { return s_.settled(file, opening); }
    bool closes_at_once(std::string_view file) override { return s_.closes_at_once(file); }
    bool wake_when_background_ends(std::function<void()> wake) override {
        return s_.wake_when_background_ends(std::move(wake));
    }
    void take_in_background() override { s_.take_in_background(); }
    std::optional<std::string> check_change_size(std::string_view file, const doc::Session& session,
                                                 std::uint64_t size) override {
        return s_.check_change_size(file, session, size);
    }
    // Takes the same file, session and size as check_change_size(), so both can be asked about one
    // and the same change.
    bool size_check_waits(std::string_view file, const doc::Session& session, std::uint64_t size) override {
        return s_.size_check_waits(file, session, size);
    }
    bool compaction_ended(std::string_view file) override { return s_.compaction_ended(file); }
    // The session comes by value and is moved on, so the caller gives it up for good;
    // log_changes() only borrows it by reference and leaves it with the hub.
    void close_file(std::string_view file, doc::Session session) override {
        s_.close_file(file, std::move(session));
    }
    bool check_limit(const net::IpAddr& a, hub::LimitKind kind, clock::Instant now) override {
        return s_.check_limit(a, kind, now);
    }
    store::WithWrite<std::optional<std::string>> report(std::string_view file,
                                                        const std::optional<std::string>& link,
                                                        const net::IpAddr& a,
                                                        std::string_view text) override {
        return s_.report(file, link, a, text);
    }
    // A prepared publish is used up by the call, since it is moved into the store; the same one
    // can't be offered again. The live view is only read.
    hub::ManageOutcome manage(const net::IpAddr& a, const doc::ManageRequest& r, const hub::FileView& live,
                              std::optional<store::PreparedPublish> prepared) override {
        return s_.manage(a, r, live, std::move(prepared));
    }
    store::PublishPreparer publish_preparer(bool keyed) override { return s_.publish_preparer(keyed); }
    // The pending write is borrowed, not taken: the caller has to keep it alive through the call
    // and still holds it afterwards.
    store::PendingAnswer land_write(store::PendingWrite& pending) override { return s_.land_write(pending); }
    // Unlike manage(), this takes the file beside the request, and it may be absent; nullopt goes
    // to the store as it is.
    hub::ManageOutcome manage_as_owner(const net::IpAddr& a, const std::optional<std::string>& file,
                                       const doc::ManageRequest& r, const hub::FileView& live,
                                       std::optional<store::PreparedPublish> prepared) override {
        return s_.manage_as_owner(a, file, r, live, std::move(prepared));
    }
    store::Answered<doc::LibraryReply> library_request(const net::IpAddr& a, std::string_view file,
                                                       doc::Access access, const doc::LibraryRequest& r,
                                                       hub::LibraryOpened opened) override {
        return s_.library_request(a, file, access, r, std::move(opened));
    }
    hub::LibraryOpener library_opener() override { return s_.library_opener(); }
    store::Answered<doc::DirectoryReply> directory_request(const net::IpAddr& a, bool publisher,
                                                           const doc::DirectoryRequest& r,
                                                           hub::BundleChecked checked) override {
        return s_.directory_request(a, publisher, r, std::move(checked));
    }
    // The checker captures nothing, neither this object nor the store, so running it touches no
    // state of StoreHub. The bundle is only a span: its bytes must stay alive at least until the
    // call returns. The outcome is shared and const, and goes back in as the checked argument of
    // directory_request().
    hub::BundleChecker bundle_checker() override {
        return [](std::span<const std::uint8_t> bundle) -> hub::BundleChecked {
            return std::make_shared<const store::plugins::BundleCheck>(
                store::plugins::check_bundle_ahead(bundle));
        };
    }
    Result<hub::HostInfo, std::string> server_info(const net::IpAddr& a, std::string_view file,
                                                   std::string_view owner) override {
        return s_.server_info(a, file, owner);
    }
    Result<std::pair<std::string, std::string>, std::string> join_by_code(const net::IpAddr& a,
                                                                          std::string_view code) override {
        return s_.join_by_code(a, code);
    }
    // The address is left unnamed because the store's call takes only the file.
    Result<store::WithWrite<std::string>, std::string> team_request(const net::IpAddr&,
                                                                    std::string_view file) override {
        return s_.team_request(file);
    }

    // Returns this same object seen through its other base, so both faces work on the one store
    // and nothing is copied. The Allow argument isn't read; it only has to exist, which keeps code
    // without one from getting the waiting calls this way.
    hub::StoreWaits& waits(const no_wait::Allow&) override { return *this; }

    // ---- the face that waits (the stop's) ----
    void settle_flush() override { s_.settle_flush(); }
    std::vector<std::string> flush_logs() override { return s_.flush_logs(); }
    void settle(std::optional<std::string_view> file) override { s_.settle(file); }
    void save(const hub::OpenFiles& files) override { s_.save(files); }

  protected:
    // Not reached: the hub opens files with start_open.
    Result<doc::Session, std::string> open_file(std::string_view file) override { return s_.open_file(file); }

  private:
    // Held by value, so the store is destroyed together with this object and on whichever thread
    // destroys it. That has to be the hub's thread once the constructor has released the owner.
    store::Store s_;
};

}  // namespace

// Leaves the caller's store moved from. This body has no error path, as a failed allocation would
// throw instead of returning one; start_hosting still tests the result and passes an error on.
Result<std::unique_ptr<live::hub::HubStore>, std::string> hub_store_of(store::Store&& store,
                                                                       bool background_compaction) {
    return std::unique_ptr<live::hub::HubStore>(
        std::make_unique<StoreHub>(std::move(store), background_compaction));
}

}  // namespace corvanta::server
