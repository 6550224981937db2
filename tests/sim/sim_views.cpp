// The promises the simulation checks on what each client receives: its view, its answers, the end of
// its connection.
#include "sim_world.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <iostream>

#include "corvanta/document/session/session.hpp"
#include "corvanta/json/mapping.hpp"
#include "corvanta/store/store.hpp"

namespace corvanta::sim::detail {

// A connection has ended. Unless its client ended it, or the hub closed it with a reason, everything
// it was owed has reached it.
void World::ended(Client& c) {
    if (c.left) return;
    if (c.close && !c.close->second.empty()) return;
    std::string owed;
    if (!c.pending.empty()) owed = "an answer to batch " + std::to_string(c.pending.begin()->first);
    if (c.pings > 0) owed = "a pong";
    if (!c.requests.empty()) owed = "the answer to its request (" + describe(c.requests.front()) + ")";
    if (owed.empty()) return;
    broken("client #" + std::to_string(c.slot) + "'s connection ended " +
           (c.close ? "with close " + std::to_string(c.close->first) + " and no reason" : "without a close") +
           " before " + owed + " reached it");
}

void World::see_state(Client& c, uint64_t seq) {
    Truth& t = truth_[c.file_id];
    const uint64_t h = state_hash(*c.view);
    auto [it, fresh] = t.state_at.try_emplace(seq, h);
    if (!fresh && it->second != h)
        broken("client #" + std::to_string(c.slot) + "'s view of file " + c.file_id + " at sequence " +
               std::to_string(seq) + " differs from what other views saw there");
    if (!t.any_seen || seq > t.seen_max) t.seen_max = seq;
    t.any_seen = true;
}

void World::see_batch(Client& c, const doc::Batch& b) {
    if (b.seq != c.seq + 1)
        broken("client #" + std::to_string(c.slot) + " got batch " + std::to_string(b.seq) +
               " after sequence " + std::to_string(c.seq));
    Truth& t = truth_[c.file_id];
    const uint64_t h = batch_hash(b);
    auto [it, fresh] = t.batch_at.try_emplace(b.seq, h);
    if (!fresh && it->second != h)
        broken("client #" + std::to_string(c.slot) + " got another batch at sequence " +
               std::to_string(b.seq) + " of file " + c.file_id + " than other views");
    auto applied = c.view->document.apply_changes(c.view->position_keys, b.changes, doc::kMaxDeletedNodes);
    if (!applied.ok())
        broken("client #" + std::to_string(c.slot) + " can't apply batch " + std::to_string(b.seq) + ": " +
               applied.error().text);
    shown_batch(c, b);
    c.seq = b.seq;
    ++figures.batches_seen;
    if (b.client == c.client) c.pending.erase(b.batch);
    see_state(c, b.seq);
}

void World::receive(Client& c, SM m) {
    if (c.close_seen) broken("client #" + std::to_string(c.slot) + " got a message after its close");
    if (o_.verbose) std::cerr << "    #" << c.slot << " <- message " << m.index() << "\n";
    if (receive_aside(c, m)) return;
    if (!c.manage && c.after_expiry) {
        // Its file had expired when it asked to join: refused as a missing file is.
        const auto* r = m.get_if<SM::Refused>();
        if (r && r->reason != store::text::kNoSuchFile)
            broken("client #" + std::to_string(c.slot) + " asked to join file " + c.file_id +
                   ", which had expired, and was refused with \"" + r->reason +
                   "\", not as for a missing file");
    }
    if (auto* w = m.get_if<SM::Welcome>()) {
        ++figures.welcomes;
        // An expired file is gone for good: a welcome queued before it expired had a room to go with,
        // which only a leave or a close (held back behind it) could end.
        if (files_[c.file].expired && !c.left && !c.resumed && !close_held(c))
            broken("client #" + std::to_string(c.slot) + " was welcomed to file " + c.file_id +
                   " after it expired");
        c.session = w->session;
        c.client = w->client;
        c.secret = w->secret;
        if (auto* full = w->document.get_if<doc::DocContent::Changes>()) {
            c.view = state_of(full->changes);
        } else if (auto* packed = w->document.get_if<doc::DocContent::Packed>()) {
            auto changes = doc::unpack_changes(packed->bytes, 1 << 30);
            if (!changes.ok()) broken("a packed welcome doesn't unpack");
            c.view = state_of(std::move(changes).value());
        } else {
            auto& missed = *w->document.get_if<doc::DocContent::Missed>();
            if (!c.view)
                broken("client #" + std::to_string(c.slot) +
                       " was welcomed with missed batches it can't place");
            for (const doc::BatchRef& b : missed.batches)
                see_batch(c, *b);
        }
        c.seq = w->seq;
        c.welcomed = true;
        // What the server answered already: the batches it holds of this client are settled.
        std::erase_if(c.pending, [&](const auto& p) { return p.first <= w->batch; });
        see_state(c, w->seq);
        shown_welcome(c, *w, !w->document.is<doc::DocContent::Missed>());
        return;
    }
    if (auto* b = m.get_if<SM::Batch>()) {
        if (!c.welcomed) broken("client #" + std::to_string(c.slot) + " got a batch before its welcome");
        see_batch(c, *b->batch);
        return;
    }
    if (auto* r = m.get_if<SM::Rejected>()) {
        ++figures.rejections;
        c.corrected = true;
        if (!c.welcomed) broken("client #" + std::to_string(c.slot) + " got a rejection before its welcome");
        // Its changes as the client applied them ahead, then the corrections: the view is the file's
        // state again.
        doc::DocState trial = *c.view;
        auto sent = c.pending.find(r->batch);
        if (sent != c.pending.end()) {
            std::vector<doc::Change> ahead = sent->second;
            (void)trial.document.apply_change_list(trial.position_keys, ahead);
            c.pending.erase(sent);
        }
        std::vector<doc::Change> corrections = r->corrections;
        (void)trial.document.apply_change_list(trial.position_keys, corrections);
        if (!r->corrections.empty() && state_hash(trial) != state_hash(*c.view))
            broken("client #" + std::to_string(c.slot) + "'s view after the corrections of batch " +
                   std::to_string(r->batch) + " (" + r->reason + ") isn't the file's state");
        shown_rejected(c, r->batch, r->corrections);
        return;
    }
    if (m.is<SM::Pong>()) {
        if (c.pings > 0) --c.pings;
        return;
    }
    if (auto* mg = m.get_if<SM::Manage>()) {
        ++figures.manage_answers;
        if (c.requests.empty()) return;  // the hello's Ready
        if (mg->reply.is<doc::ManageReply::Ready>()) return;
        const Step s = c.requests.front();
        c.requests.pop_front();
        File* f = s.c < files_.size() ? &files_[s.c] : nullptr;
        if (c.after_expiry) {
            const auto* failed = mg->reply.get_if<doc::ManageReply::Failed>();
            if (!failed || failed->reason != store::text::kNoSuchFile)
                broken("manage session #" + std::to_string(c.slot) + "'s request (" + describe(s) +
                       ") on a file that had expired was answered " +
                       (failed ? "\"" + failed->reason + "\"" : std::string("as done")) +
                       ", not as for a missing file");
        }
        switch (s.b % kManageKinds) {
            case 0:
                if (auto* p = mg->reply.get_if<doc::ManageReply::Published>()) {
                    File nf;
                    nf.id = p->file.id;
                    nf.edit = p->edit.token;
                    nf.view = p->view.token;
                    nf.name = p->file.name;
                    files_.push_back(std::move(nf));
                }
                break;
            case 1:
                if (f && mg->reply.is<doc::ManageReply::Done>()) {
                    f->removed = true;
                    f->removing = false;
                }
                // The file is no longer served, but its folder is still on the disk: the stop tries again.
                if (const auto* failed = mg->reply.get_if<doc::ManageReply::Failed>();
                    f && failed && failed->reason.find("couldn't be deleted") != std::string::npos)
                    f->undeleted = true;
                break;
            case 2:
                // The renames of a file are made in the order they were asked: once a later one was asked,
                // an earlier one's answer doesn't tell the name (the later one may have been made and its
                // answer lost in a crash, or not come yet).
                if (f && mg->reply.is<doc::ManageReply::Done>() && f->last_rename == s.a)
                    f->name = "Renamed " + std::to_string(s.a);
                break;
            case 5:
                if (auto* code = mg->reply.get_if<doc::ManageReply::Code>(); code && f && f->last_code == s.a)
                    f->code = code->code;
                break;
            default:
                break;
        }
        return;
    }
    if (auto* l = m.get_if<SM::Library>()) {
        if (c.requests.empty() || l->reply.is<LR::Ready>()) return;
        const Step s = c.requests.front();
        c.requests.pop_front();
        ++figures.library_answers;
        File& f = files_[s.b];
        if (auto* p = l->reply.get_if<LR::Published>()) {
            if (p->version != s.d)
                broken("library session #" + std::to_string(c.slot) + " published version " +
                       std::to_string(s.d) + ", answered as version " + std::to_string(p->version));
            // The answers of different sessions are read in the loops' order, not the server's: a lower
            // version's answer read after a higher one's doesn't take the file's version back down.
            f.library_now = std::max(f.library_now, p->version);
            f.library_answered = std::max(f.library_answered, p->version);
            f.library_refused.erase(p->version);
        } else if (l->reply.is<LR::Failed>() && s.d > f.library_now) {
            f.library_refused.insert(s.d);
        }
        return;
    }
    if (auto* d = m.get_if<SM::Directory>()) {
        if (c.requests.empty() || d->reply.is<DR::Ready>()) return;
        const Step s = c.requests.front();
        c.requests.pop_front();
        ++figures.plugin_answers;
        if (auto* p = d->reply.get_if<DR::Published>()) {
            if (p->entry.version != plugin_version(s.d))
                broken("plugin version " + plugin_version(s.d) + " was answered as version " +
                       p->entry.version);
            plugins_answered_.insert(s.d);
        } else if (d->reply.is<DR::Failed>() && !plugins_answered_.contains(s.d)) {
            plugins_refused_.insert(s.d);
        }
        return;
    }
    if (auto* i = m.get_if<SM::Invite>()) {
        if (c.requests.empty() || c.requests.front().kind != Kind::Team)
            broken("client #" + std::to_string(c.slot) + " got an invitation it didn't ask for");
        c.requests.pop_front();
        ++figures.team_answers;
        if (i->file != c.file_id)
            broken("team member #" + std::to_string(c.slot) + " asked for file " + c.file_id +
                   ", was invited to " + i->file);
        std::vector<std::string>& team = files_[c.file].team;
        if (std::find(team.begin(), team.end(), i->token) == team.end()) team.push_back(i->token);
        return;
    }
    if (m.is<SM::Refused>() && !c.requests.empty() && c.requests.front().kind == Kind::Team) {
        c.requests.pop_front();
        ++figures.team_answers;
        return;
    }
}

}  // namespace corvanta::sim::detail
