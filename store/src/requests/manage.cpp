// Management requests of the server key's holder, and the team's file list.
#include <algorithm>

#include "corvanta/base/log.hpp"
#include "corvanta/base/log_targets.hpp"
#include "corvanta/store/library/stats.hpp"
#include "corvanta/store/requests.hpp"
#include "corvanta/store/sharing/links.hpp"
#include "corvanta/store/store.hpp"
#include "store_internal.hpp"

namespace corvanta::store {

namespace {

using Reply = doc::ManageReply;
using R = doc::ManageRequest;

ManageOutcome only(Reply reply) {
    ManageOutcome out;
    out.reply = std::move(reply);
    return out;
}

// An empty `live` gives no presence, so callers can pass the view on without testing it.
std::optional<FilePresence> live_of(const FileView& live, std::string_view id) {
    return live ? live(id) : std::nullopt;
}

// The requests that manage() counts against the sender's limit on changes. A new request that
// changes something has to be added here, or it goes unlimited.
bool is_limited(const doc::ManageRequest& r) {
    return r.is<R::Publish>() || r.is<R::CreateLink>() || r.is<R::RevokeLink>() || r.is<R::RemoveFile>() ||
           r.is<R::RenameFile>() || r.is<R::BlockIp>() || r.is<R::UnblockIp>() || r.is<R::MakeCode>();
}

}  // namespace

doc::ManageReply Store::team_list(const FileView& live) {
    owner_.check("the store");
    if (!settings_.team_access) return Reply::Failed{std::string(team::kNoTeamList)};
    std::vector<doc::TeamFile> list;
    for (const auto& [id, entry] : files_) {
        if (!links::shared_now(entry.links)) continue;
        list.push_back(doc::TeamFile{file_info(id, entry, live_of(live, id)), *settings_.team_access});
    }
    // Most recently updated first, then by name; files equal in both keep the order of `files_`.
    std::stable_sort(list.begin(), list.end(), [](const doc::TeamFile& a, const doc::TeamFile& b) {
        if (a.file.updated != b.file.updated) return a.file.updated > b.file.updated;
        return a.file.name < b.file.name;
    });
    // Cut after the sort, so the files left out are those updated longest ago.
    if (list.size() > team::kMaxTeamFiles) list.resize(team::kMaxTeamFiles);
    return Reply::Team{settings_.web_url, std::move(list)};
}

// Answers one request by the first branch that matches its kind. A branch that changes files may
// get a PendingWrite from its helper: the answer then travels with it and is given once the write
// has landed. Without a pending write the change is already made.
ManageOutcome Store::manage(const net::IpAddr& address, const doc::ManageRequest& request,
                            const FileView& live, std::optional<PreparedPublish> prepared) {
    owner_.check("the store");
    expect_flush_landed(kRequestBeforeFlushLanded);
    // The kind is tested first, so listings aren't counted against the limit.
    if (is_limited(request) && !limits_.check(address, LimitKind::AdminChanges, 1, monotonic_())) {
        log::info(target::kBackend,
                  "event=refused ip=" + files::address_text(address) + " reason=admin_per_address");
        return only(Reply::Failed{std::string(limit_refusal(LimitKind::AdminChanges))});
    }
    auto failed = [](std::string reason) { return only(Reply::Failed{std::move(reason)}); };
    if (auto* p = request.get_if<R::Publish>()) {
        // No publisher, and a quota that refuses nothing: a file published with the key gets no
        // owner token and isn't held to an address's limits.
        auto published = publish(
            p->name, p->changes, std::nullopt, [](std::uint64_t) { return std::nullopt; },
            std::move(prepared));
        if (!published.ok()) return failed(published.error());
        return answer_after(std::move(published->pending),
                            only(Reply::Published{published->info, published->edit, published->view}));
    }
    if (request.is<R::ListFiles>()) {
        Reply::Files out;
        for (const auto& [id, entry] : files_)
            out.files.push_back(file_info(id, entry, live_of(live, id)));
        return only(std::move(out));
    }
    if (auto* l = request.get_if<R::ListLinks>()) {
        auto listed = list_links(l->file);
        if (!listed.ok()) return failed(listed.error());
        return only(Reply::Links{std::move(listed).value()});
    }
    if (auto* c = request.get_if<R::CreateLink>()) {
        auto made = add_link(c->file, c->access, c->label);
        if (!made.ok()) return failed(made.error());
        return answer_once_written(std::move(made->pending), only(Reply::Link{std::move(made->value)}));
    }
    // Revoking a link can leave a file that isn't shared any more but still has team links. Those
    // are then taken out as well, in a second write chained to the first, and their ids join
    // `revoked_links` for the caller.
    if (auto* r = request.get_if<R::RevokeLink>()) {
        auto revoked = revoke_link(r->file, r->link);
        if (!revoked.ok()) return failed(revoked.error());
        ManageOutcome out = only(Reply::Done{});
        out.revoked_links.emplace_back(r->file, r->link);
        std::shared_ptr<PendingWrite> pending = std::move(revoked).value();
        auto it = files_.find(r->file);
        if (it == files_.end()) return answer_once_written(std::move(pending), std::move(out));
        // The links once the revocation is in (a pending one is not yet).
        std::vector<Link> list = it->second.links;
        if (pending) std::erase_if(list, [&](const Link& l) { return l.id == r->link; });
        std::vector<std::string> team_ids;
        for (const Link& l : list)
            if (l.team) team_ids.push_back(l.id);
        // Nothing more to do while the remaining links keep the file shared, or when no team link
        // is left to take out.
        if (links::shared_now(list) || team_ids.empty())
            return answer_once_written(std::move(pending), std::move(out));
        std::erase_if(list, [](const Link& l) { return l.team.has_value(); });
        // The team links go in a write of their own after the revocation's; its failure is only logged.
        auto turn = WriteTurns::take(turns_, file_folder(data_dir_, r->file) / "links.json");
        auto team_written = std::make_shared<Result<void, std::string>>();
        // Owns copies of all it needs and doesn't touch the store, so it can run on another
        // thread. Its result reaches take_team through `team_written`.
        auto write_team = [turn, team_written, bytes = layout_record(list), ops = ops_] {
            *team_written = turn->write(bytes, ops ? *ops : disk::real_ops());
        };
        // Looks the file up afresh, since it may have been removed between the write and this
        // step. The entry drops its team links once links.json is written without them; after a
        // failed write it keeps them, in step with the disk.
        auto take_team = [this, team_written, file = r->file] {
            auto e = files_.find(file);
            if (e == files_.end()) return;
            if (team_written->ok()) {
                std::erase_if(e->second.links, [](const Link& l) { return l.team.has_value(); });
                log::info(target::kTeam, "revoked the team links of file " + file + ": it isn't shared now");
            } else {
                log::error(target::kTeam,
                           "file " + file + ": its team links couldn't be revoked: " + team_written->error());
            }
        };
        // Either way the file isn't shared now, so whoever joined through a team link leaves.
        for (std::string& id : team_ids)
            out.revoked_links.emplace_back(r->file, std::move(id));
        // The revocation is already in, so the second write can follow at once.
        if (!pending) {
            write_team();
            take_team();
            return out;
        }
        // The bytes of the second write lack the revoked link too, so they mustn't reach the disk
        // when the revocation's own write failed.
        pending->write = [first = std::move(pending->write), write_team]() -> Result<void, std::string> {
            auto written = first();
            if (written.ok()) write_team();
            return written;
        };
        pending->commit = [first = std::move(pending->commit),
                           take_team](Result<void, std::string> written) -> Result<void, std::string> {
            // A failed revocation returns here, before the entry's team links are touched.
            CV_CHECK(first(std::move(written)));
            take_team();
            return {};
        };
        return answer_once_written(std::move(pending), std::move(out));
    }
    if (auto* r = request.get_if<R::RemoveFile>()) {
        if (!files_.count(r->file)) return failed(std::string(text::kNoSuchFile));
        if (writes_elsewhere_) {
            // No longer served from now on; the folder is deleted by the caller, then the answer given.
            auto folder = forget_file(r->file);
            if (!folder.ok()) return failed(folder.error());
            auto pending = std::make_shared<PendingWrite>();
            pending->write = [folder = *folder, ops = ops_] {
                return delete_file_folder(folder, ops ? *ops : disk::real_ops());
            };
            // The file was forgotten before its folder is deleted, so a folder that couldn't be
            // deleted is noted in `undeleted`. The closure holds that shared list rather than the
            // store.
            pending->commit = [id = r->file, folder = *folder,
                               undeleted = undeleted_](Result<void, std::string> deleted) {
                if (deleted.ok()) log::info(target::kLinks, "removed file " + id);
                if (!deleted.ok()) undeleted->push_back(folder);
                return deleted;
            };
            ManageOutcome out = only(Reply::Done{});
            out.removed_file = r->file;
            return answer_after(std::move(pending), std::move(out));
        }
        auto removed = remove_file(r->file);
        // Here the removal is tried at once and its result is known. `removed_file` is set after a
        // failure too.
        ManageOutcome out = only(removed.ok() ? Reply{Reply::Done{}} : Reply{Reply::Failed{removed.error()}});
        out.removed_file = r->file;
        return out;
    }
    if (auto* r = request.get_if<R::RenameFile>()) {
        auto renamed = rename_file(r->file, r->name);
        if (!renamed.ok()) return failed(renamed.error());
        return answer_once_written(std::move(renamed).value(), only(Reply::Done{}));
    }
    if (request.is<R::ListFileRows>()) return only(Reply::Listing{file_rows(live)});
    if (request.is<R::ListReports>()) {
        if (writes_elsewhere_) {
            ManageOutcome out = only(Reply::Done{});
            // Done holds the place of the reply that this function makes later. `list` is captured
            // by value, so reports added to or dropped from `reports_` in the meantime don't
            // change the answer.
            out.elsewhere =
                AnswerElsewhere{[list = reports_]() mutable {
                                    Reply::Reports reply{internal::copies_of(list)};
                                    list.clear();
                                    return doc::ServerMessage{doc::ServerMessage::Manage{std::move(reply)}};
                                },
                                nullptr};
            return out;
        }
        return only(Reply::Reports{internal::copies_of(reports_)});
    }
    if (auto* b = request.get_if<R::BlockIp>()) {
        auto blocked = set_blocked(b->ip, true);
        if (!blocked.ok()) return failed(blocked.error());
        ManageOutcome out = only(Reply::Done{});
        // Tells the caller which address was blocked; unblocking passes none on.
        out.blocked_address = blocked->value;
        return answer_once_written(std::move(blocked->pending), std::move(out));
    }
    if (auto* u = request.get_if<R::UnblockIp>()) {
        auto unblocked = set_blocked(u->ip, false);
        if (!unblocked.ok()) return failed(unblocked.error());
        return answer_once_written(std::move(unblocked->pending), only(Reply::Done{}));
    }
    if (request.is<R::ListBlocked>()) {
        // A null result means that the list is made right here.
        if (auto elsewhere = blocked_elsewhere()) {
            ManageOutcome out = only(Reply::Done{});
            out.elsewhere = std::move(elsewhere);
            return out;
        }
        return only(Reply::Blocked{blocked_texts()});
    }
    if (auto* m = request.get_if<R::MakeCode>()) {
        auto code = make_join_code(m->file, m->token);
        if (!code.ok()) return failed(code.error());
        return answer_once_written(std::move(code->pending), only(Reply::Code{std::move(code->value)}));
    }
    if (auto* o = request.get_if<R::OwnedFiles>()) {
        // A request that is too long is refused whole rather than cut, so a partial answer can't
        // be taken for a full one. Exactly kMaxOwnedAsk files still pass.
        if (o->files.size() > kMaxOwnedAsk)
            return failed("ask about at most " + std::to_string(kMaxOwnedAsk) + " files at a time");
        return only(Reply::Owned{owned_files(o->files)});
    }
    if (request.is<R::RemovePerson>())
        return failed("removing someone from a file is done by the server's hub");
    // What is left is the team's list. A request kind without a branch above would end up here
    // too.
    return only(team_list(live));
}

}  // namespace corvanta::store
