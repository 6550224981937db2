// What the hub asks of the file store. The hub owns its store and calls it only from the hub thread,
// one request at a time, in event order. The server program answers these requests with its
// `Store` (server/src/serve_store.cpp); tests answer them with a store of their own.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvanta/base/clock.hpp"
#include "corvanta/base/no_wait.hpp"
#include "corvanta/base/result.hpp"
#include "corvanta/document/messages/access.hpp"
#include "corvanta/document/messages/messages.hpp"
#include "corvanta/document/session/session.hpp"
#include "corvanta/net/address/ip.hpp"
#include "corvanta/store/limits.hpp"
#include "corvanta/store/publish_ahead.hpp"
#include "corvanta/store/requests.hpp"

namespace corvanta::live::hub {

// The types the hub and its store exchange are the store's own (corvanta/store/requests.hpp).
using LimitKind = store::LimitKind;
using LinkGrant = store::LinkGrant;
using FilePresence = store::FilePresence;
using FileView = store::FileView;
using ManageOutcome = store::ManageOutcome;
using OpenFiles = store::OpenFiles;
using HostInfo = store::HostInfo;
using BundleChecked = store::BundleChecked;
using BundleChecker = store::BundleChecker;
using LibraryOpened = store::LibraryOpened;
using LibraryOpener = store::LibraryOpener;

// The calls of the store that wait for its background work to end (the logs' flush still syncing, a
// file's compaction, its reading, the save after its room emptied): the stop's, and what the hub does on
// purpose while it may wait. The hub reaches this face only through HubStore::waits, with a
// no_wait::Allow held: the face it serves with has no call that waits.
class StoreWaits {
  public:
    virtual ~StoreWaits() = default;
    // Waits for the flush begun (begin_flush), if it still syncs; the hub then takes it in
    // (HubStore::finish_flush).
    virtual void settle_flush() = 0;
    // Writes and syncs the framed records of every open file now, waiting for the syncs; the ids of the
    // files whose log failed.
    virtual std::vector<std::string> flush_logs() = 0;
    // Finishes whatever the store still does in the background for open files (on stop), or for one.
    virtual void settle(std::optional<std::string_view> file = std::nullopt) = 0;
    // Saves every open file (on stop).
    virtual void save(const OpenFiles& files) = 0;
};

// The face of the store the hub serves with: no call here waits for another thread. What would have to
// wait is held in the hub's lines until the store's background work that it needs has ended (settled,
// compaction_ended, the flush's end told by begin_flush's `done`), and that end wakes the hub.
class HubStore {
  public:
    virtual ~HubStore() = default;

    // Blocked addresses and the connection rate of the address: a refusal reason, or nothing.
    virtual std::optional<std::string> admit_connection(const net::IpAddr& address) = 0;
    // The expiry sweep, which a connection's hello makes when it is due: the files expired now. The hub
    // removes each in its turn (expire_file), its folder deleted on its publish lane; nothing when the
    // store sweeps as it admits connections.
    virtual std::vector<std::string> expiry_due() { return {}; }
    // An expired file no longer served, with its folder's deletion to make; nothing when it isn't
    // expired any more. Called once nothing of the file runs in the background (settled).
    virtual std::shared_ptr<store::PendingWrite> expire_file(std::string_view file) {
        (void)file;
        return nullptr;
    }
    // The server key: a refusal text, or nothing when it is right.
    virtual std::optional<std::string> check_server_key(std::string_view key) = 0;
    virtual Result<LinkGrant, std::string> check_link(std::string_view file, std::string_view token) = 0;
    // Opening with the file read on another thread: the session at once, the refusal text, or nothing
    // while it is read; `done` is then called (on any thread) once take_opened has the answer open_file
    // would have given. Until it is taken, whatever writes in the file's folder waits for the reading.
    // By default the file is opened at once (open_file).
    virtual Result<std::optional<doc::Session>, std::string> start_open(std::string_view file,
                                                                        std::function<void()> done) {
        (void)done;
        auto session = open_file(file);
        if (!session.ok()) return Err{std::move(session).error()};
        return std::optional<doc::Session>{std::move(session).value()};
    }
    // The answer of the reading begun by start_open, once `done` has told it ended; nothing when none
    // was begun.
    virtual Result<std::optional<doc::Session>, std::string> take_opened(std::string_view file) {
        (void)file;
        return std::optional<doc::Session>{};
    }
    virtual HostInfo host_info(std::string_view file) = 0;
    // Frames the session's pending change-log entries into the file's log (in memory).
    virtual void log_changes(std::string_view file, doc::Session& session) = 0;
    // Writes and syncs, in the background, what was framed since the last flush, so that the hub may go
    // on with its next rounds while the disk syncs: `done` is called (on any thread) once every sync has
    // ended, true when every log was kept and no file had failed before the flush (what the round
    // queued may go at once); false when nothing was begun (`done` is then not called). By default
    // nothing is begun, and finish_flush writes the logs.
    virtual bool begin_flush(std::function<void(bool kept)> done) {
        (void)done;
        return false;
    }
    // Whether the next flush has something to do (records framed, or files it must look at).
    virtual bool flush_due() const { return true; }
    // Takes in the flush begun once `done` has told its end, or, when none was begun, what the store
    // has to take in without one (a store that writes on the hub's thread writes its logs here): the
    // ids of the files whose log failed. It never waits for a flush still syncing: the hub calls it
    // only once that has ended (StoreWaits::settle_flush waits for one, where waiting is allowed).
    virtual std::vector<std::string> finish_flush() = 0;
    // Whether closing the file (close_file) would wait for nothing on the hub's thread: a room that
    // emptied is closed at once then, even while the flush that may write its last records is under way.
    virtual bool closes_at_once(std::string_view file) { return settled(file, false); }
    // Whether nothing of the file runs in the background that its closing or a request on it (or, with
    // `opening`, its opening) would wait for on the hub's thread: the hub holds those until it is.
    virtual bool settled(std::string_view file, bool opening) {
        (void)file;
        (void)opening;
        return true;
    }
    // Work the store does in the background (the save of a file whose room emptied, which holds the
    // file's logs open until it is taken in, a compaction's step, a write of a file's meta.json or a
    // library's statistics): `wake` is called once, on any thread, when a piece of it has ended, and the
    // hub comes round to take it in (take_in_background). False, and `wake` dropped, when there is none.
    virtual bool wake_when_background_ends(std::function<void()> wake) {
        (void)wake;
        return false;
    }
    // Takes in what the background work whose end `wake` told has left, at once rather than at the next
    // flush (without waiting for anything).
    virtual void take_in_background() {}
    // Room for a batch of `size` bytes: a refusal text, or nothing.
    virtual std::optional<std::string> check_change_size(std::string_view file, const doc::Session& session,
                                                         uint64_t size) = 0;
    // Whether the batch must wait for a compaction of the file (started now, in the background) before
    // check_change_size answers for it; the room's messages wait until compaction_ended says so.
    virtual bool size_check_waits(std::string_view, const doc::Session&, uint64_t) { return false; }
    virtual bool compaction_ended(std::string_view) { return true; }
    // Hands back the session of a room that emptied (once closes_at_once says it closes without waiting).
    virtual void close_file(std::string_view file, doc::Session session) = 0;
    // The per-address rate of `kind`: true when it passes (and is charged).
    virtual bool check_limit(const net::IpAddr& address, LimitKind kind, clock::Instant now) = 0;

    // The refusal text or nothing, with the files the report left to write (the pending write then gives
    // the answer).
    virtual store::WithWrite<std::optional<std::string>> report(std::string_view file,
                                                                const std::optional<std::string>& link,
                                                                const net::IpAddr& address,
                                                                std::string_view text) = 0;
    // `prepared`: the preparation made ahead of the request when it is a publish (publish_preparer).
    virtual ManageOutcome manage(const net::IpAddr& address, const doc::ManageRequest& request,
                                 const FileView& live, std::optional<store::PreparedPublish> prepared) = 0;
    // The preparation of a publish of a file, callable on any thread: the hub makes it ahead on a worker,
    // then hands it to `manage_as_owner` (an owner session's publish) or `manage` (`keyed`: a session with
    // the server's key) with the request. None: the publish is made wholly there.
    virtual store::PublishPreparer publish_preparer(bool keyed) {
        (void)keyed;
        return {};
    }
    virtual ManageOutcome manage_as_owner(const net::IpAddr& address, const std::optional<std::string>& file,
                                          const doc::ManageRequest& request, const FileView& live,
                                          std::optional<store::PreparedPublish> prepared) = 0;
    // A request may leave files to write or delete before it is answered, in what it gives: a management
    // request in its outcome (ManageOutcome::pending), a library or plugin directory request in its
    // answer (store::Answered::pending: its reply is then not the answer), a report or a team member's
    // hello with its value (store::WithWrite::pending). The hub has them written on its publish worker,
    // then hands them back here for the answer. A library, plugin directory or management request may
    // instead leave its answer to build elsewhere (store::Answered::elsewhere, ManageOutcome::elsewhere:
    // its reply is then not the answer): the hub has it built on its answer lane (store::AnswerElsewhere).
    virtual store::PendingAnswer land_write(store::PendingWrite& pending) {
        return std::move(pending.answer);
    }
    // `opened`: the bundle read ahead of the request when it is a library's publish (library_opener).
    virtual store::Answered<doc::LibraryReply> library_request(const net::IpAddr& address,
                                                               std::string_view file, doc::Access access,
                                                               const doc::LibraryRequest& request,
                                                               LibraryOpened opened) = 0;
    // `checked`: the check made ahead of the request when it is a plugin's publish (bundle_checker).
    virtual store::Answered<doc::DirectoryReply> directory_request(const net::IpAddr& address, bool publisher,
                                                                   const doc::DirectoryRequest& request,
                                                                   BundleChecked checked) = 0;
    // The check a plugin's publish needs, callable on any thread: the hub makes it ahead on its check lane
    // and hands what it gives back with the publish (directory_request). None: nothing is made ahead, and
    // the publish is checked as it is answered.
    virtual BundleChecker bundle_checker() { return {}; }
    // The reading a library's publish needs, callable on any thread: the hub makes it ahead on its check
    // lane and hands what it gives back with the publish (library_request). None: the bundle is read as
    // the publish is answered.
    virtual LibraryOpener library_opener() { return {}; }
    virtual Result<HostInfo, std::string> server_info(const net::IpAddr& address, std::string_view file,
                                                      std::string_view owner_token) = 0;
    // A file id and a link token for a join code, or the refusal text.
    virtual Result<std::pair<std::string, std::string>, std::string> join_by_code(const net::IpAddr& address,
                                                                                  std::string_view code) = 0;
    // The token of the file's team link, with links.json left to write when the link is new; or the
    // refusal text.
    virtual Result<store::WithWrite<std::string>, std::string> team_request(const net::IpAddr& address,
                                                                            std::string_view file) = 0;

    // The store's face whose calls wait for what it does on other threads: only where waiting is
    // allowed (`allowed` is held), which the hub's serving code never is but at its stop.
    virtual StoreWaits& waits(const no_wait::Allow& allowed) = 0;

  protected:
    // The opening made at once that start_open makes by default, for a store that reads its files on
    // the hub's thread; the hub itself never calls it.
    virtual Result<doc::Session, std::string> open_file(std::string_view file) = 0;
};

}  // namespace corvanta::live::hub
