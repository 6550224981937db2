// The people's own copies of their files, as the design application keeps them: it shows a change the
// moment it is made, before the server's answer, and has one copy of the file to show it in. A batch
// sent is applied to the copy at once; the others' batches are applied as they come, but for the
// properties that its own unanswered batches set (those hold until their answers come); its own batch
// relayed back is its acknowledgement; a rejection's corrections put back, for what the batch touched,
// the server's state; a welcome's full state replaces the copy. Reconnecting, the person keeps its copy
// and its unanswered batches: the welcome's highest batch number and rejected numbers tell which of them
// the server took and which it refused, and those it never saw are sent again. A refused batch whose
// corrections never reached the person can only leave its copy through a full state: a welcome of the
// batches it missed leaves the refused change in its copy for good, which is a broken promise.
#include <algorithm>
#include <cmath>
#include <iostream>
#include <limits>
#include <set>
#include <utility>

#include "corvanta/document/session/session.hpp"
#include "corvanta/store/store.hpp"
#include "corvanta/store/store_access.hpp"
#include "sim_world.hpp"

namespace corvanta::sim::detail {

namespace {

// Applies one change to a copy of the state and keeps it when it applies (a change that doesn't
// apply to the person's copy is left out of it, as the application leaves it).
bool apply_one(doc::DocState& state, const doc::Change& change) {
    doc::DocState trial = state;
    if (!trial.document.apply_changes(trial.position_keys, {change}).ok()) return false;
    state = std::move(trial);
    return true;
}

using PropKey = std::pair<doc::NodeId, doc::NodeProp>;

// The node properties the person's unanswered batches set (but for `except`).
std::set<PropKey> held_props(const Client& c, std::optional<uint64_t> except = std::nullopt) {
    std::set<PropKey> out;
    for (const auto& [number, u] : c.unsettled) {
        if (number == except) continue;
        for (const doc::Change& ch : u.changes)
            if (const auto* p = std::get_if<doc::Change::SetProp>(&ch.v)) out.insert({p->id, p->prop});
    }
    return out;
}

// Applies `changes` to the person's copy but for the properties its unanswered batches hold.
void apply_around(doc::DocState& state, const std::vector<doc::Change>& changes,
                  const std::set<PropKey>& held) {
    for (const doc::Change& ch : changes) {
        if (const auto* p = std::get_if<doc::Change::SetProp>(&ch.v); p && held.contains({p->id, p->prop}))
            continue;
        (void)apply_one(state, ch);
    }
}

std::string numbers(const std::map<uint64_t, Unsettled>& unsettled) {
    std::string out;
    for (const auto& [number, u] : unsettled)
        out += (out.empty() ? "" : ", ") + std::to_string(number);
    return out.empty() ? "none" : out;
}

// A presence as the server relays it: a place whose numbers aren't finite, and a region whose numbers
// aren't or whose size isn't above 0, relayed as absent; at most 10000 ids.
doc::Presence cleaned(doc::Presence p) {
    if (p.place && !(std::isfinite(p.place->x) && std::isfinite(p.place->y))) p.place.reset();
    if (p.region) {
        const auto& r = *p.region;
        if (!(std::isfinite(r.x) && std::isfinite(r.y) && std::isfinite(r.width) && r.width > 0 &&
              std::isfinite(r.height) && r.height > 0))
            p.region.reset();
    }
    if (p.ids && p.ids->size() > 10000) p.ids->resize(10000);
    return p;
}

}  // namespace

void World::shown_sent(Client& c, uint64_t number, const std::vector<doc::Change>& changes, bool ahead) {
    if (!c.shown) c.shown = c.view;
    for (const doc::Change& ch : changes)
        (void)apply_one(*c.shown, ch);
    c.unsettled[number] = Unsettled{changes, ahead};
}

void World::shown_batch(Client& c, const doc::Batch& b) {
    if (!c.shown) return;
    if (b.client == c.client) {
        // Its own batch, acknowledged: its changes are in the copy already.
        if (c.unsettled.erase(b.batch) != 0) return;
    }
    apply_around(*c.shown, b.changes, held_props(c));
}

void World::shown_rejected(Client& c, uint64_t number, const std::vector<doc::Change>& corrections) {
    if (!c.shown) return;
    if (c.unsettled.erase(number) == 0) return;
    // The server's state for what the batch touched, but for what its later unanswered batches set.
    apply_around(*c.shown, corrections, held_props(c));
}

void World::shown_welcome(Client& c, const SM::Welcome& w, bool full) {
    const std::set<uint64_t> rejected(w.rejected.begin(), w.rejected.end());
    if (full) {
        // The copy is the server's state; the batches it never saw go on it again.
        c.shown = c.view;
    } else if (!c.shown) {
        c.shown = c.view;
    }
    std::vector<uint64_t> again;
    for (auto it = c.unsettled.begin(); it != c.unsettled.end();) {
        const uint64_t number = it->first;
        if (number > w.batch) {
            again.push_back(number);
            ++it;
            continue;
        }
        if (!full && rejected.contains(number))
            broken("client #" + std::to_string(c.slot) + " reconnected to file " + c.file_id +
                   " and was welcomed with the batches it missed, but its batch " + std::to_string(number) +
                   ", which it shows, was refused and its corrections never reached it: the refused change "
                   "stays in its copy");
        // Taken (and in the state, or among the missed batches) or refused (and not in a full state).
        it = c.unsettled.erase(it);
    }
    for (const uint64_t number : again) {
        Unsettled& u = c.unsettled[number];
        if (full)
            for (const doc::Change& ch : u.changes)
                (void)apply_one(*c.shown, ch);
        c.pending[number] = u.changes;
        ++figures.batches_sent;
        send(c, CM{CM::Changes{u.ahead ? c.seq + 5 : c.seq, number, u.changes}});
    }
}

void World::shown_resumed(Client& c, const Client& old) {
    c.shown = old.shown;
    c.unsettled = old.unsettled;
}

void World::check_shown() {
    for (const auto& [slot, c] : clients_) {
        if (c->over || c->left || c->close_seen || c->manage || !c->welcomed || !c->shown || !c->view)
            continue;
        doc::DocState expected = *c->view;
        for (const auto& [number, u] : c->unsettled)
            for (const doc::Change& ch : u.changes)
                (void)apply_one(expected, ch);
        if (state_hash(expected) != state_hash(*c->shown))
            broken("client #" + std::to_string(slot) + " shows another copy of file " + c->file_id +
                   " than its state at sequence " + std::to_string(c->seq) +
                   " with its own unanswered batches (" + numbers(c->unsettled) +
                   ") on it: no event comes and every job has run");
    }
}

// ---- presences, reports and join codes ----

void World::say(const Step& s) {
    Client* c = live_client(s.a, true);
    if (!c || !c->welcomed || !c->view) return;
    if (s.b % 3 == 2) {
        CM::Report report;
        report.reason = "report " + std::to_string(++reports_sent_) + " from #" + std::to_string(s.a);
        c->requests.push_back(s);
        c->reports.push_back(report.reason);
        send(*c, CM{std::move(report)});
        return;
    }
    const doc::Document& d = c->view->document;
    const uint64_t node = d.pages().empty() ? 0 : d.pages().front();
    const double n = static_cast<double>(c->next_node + presences_.size());
    doc::Presence p;
    p.place = doc::PresencePlace{node, n, -n / 2};
    p.ids = std::vector<uint64_t>{node};
    p.region = doc::PresenceRegion{node, 1, 2, 10 + n, 20};
    if (s.b % 3 == 1) {
        // Numbers the server doesn't relay: a place not finite, a region of no width.
        p.place->y = std::numeric_limits<double>::quiet_NaN();
        if (c->next_node % 2 == 0) p.place->x = std::numeric_limits<double>::infinity();
        p.region->width = 0;
    }
    presences_[{c->file_id, c->client}].push_back(cleaned(p));
    send(*c, CM{std::move(p)});
}

void World::join_by_code(const Step& s) {
    if (s.b >= files_.size() || !files_[s.b].code) return;
    File& f = files_[s.b];
    Client& c = session(s, CM{CM::CodeHello{doc::PROTOCOL, "sim/1", *f.code}});
    c.file = s.b;
    c.file_id = f.id;
    Step asked = s;
    asked.c = f.last_code;  // the code's request, to tell whether it is still the file's
    c.requests.push_back(asked);
}

void World::owner(const Step& s) {
    File* f = s.c < files_.size() ? &files_[s.c] : nullptr;
    CM::OwnerHello hello;
    hello.protocol = doc::PROTOCOL;
    hello.client = "sim/1";
    MR request;
    switch (s.b % 4) {
        case 0:
            request = MR{MR::Publish{"Owned " + std::to_string(s.a),
                                     one_page_document("Owned " + std::to_string(s.a))}};
            break;
        case 1:
        case 2:
            if (!f || f->owner.empty()) return;
            hello.file = f->id;
            hello.owner = f->owner;
            if (s.b % 4 == 1) {
                request = MR{MR::RenameFile{f->id, "Renamed " + std::to_string(s.a)}};
                f->name.reset();
                f->last_rename = s.a;
            } else {
                request = MR{MR::RemoveFile{f->id}};
                f->removing = true;
            }
            break;
        default: {
            // Its own file's token, another file's rename.
            auto own = std::find_if(files_.begin(), files_.end(),
                                    [&](const File& x) { return !x.owner.empty() && (!f || x.id != f->id); });
            if (!f || own == files_.end()) return;
            hello.file = own->id;
            hello.owner = own->owner;
            request = MR{MR::RenameFile{f->id, "Taken " + std::to_string(s.a)}};
            break;
        }
    }
    const File* own = file_by_id(hello.file);
    const std::string own_id = hello.file;
    Client& c = session(s, CM{std::move(hello)});
    c.file_id = own_id;
    c.after_expiry = own && own->expired;
    c.requests.push_back(s);
    send(c, CM{CM::Manage{std::move(request)}});
}

bool World::receive_aside(Client& c, const SM& m) {
    if (!c.requests.empty() && c.requests.front().kind == Kind::Owner) {
        const Step s = c.requests.front();
        if (m.is<SM::ServerInfo>()) return true;  // the hello's answer
        if (m.is<SM::Refused>()) {
            // Its file is gone, or its token no longer names it.
            c.requests.pop_front();
            return true;
        }
        const auto* mg = m.get_if<SM::Manage>();
        if (!mg) return false;
        if (c.after_expiry)
            broken("owner session #" + std::to_string(c.slot) + " was let in with the token of file " +
                   c.file_id + ", which had expired");
        c.requests.pop_front();
        ++figures.manage_answers;
        File* f = s.c < files_.size() ? &files_[s.c] : nullptr;
        switch (s.b % 4) {
            case 0:
                if (const auto* h = mg->reply.get_if<doc::ManageReply::Hosted>()) {
                    if (h->owner.empty())
                        broken("owner session #" + std::to_string(c.slot) + "'s file " + h->file.id +
                               " was published without an owner token");
                    File nf;
                    nf.id = h->file.id;
                    nf.edit = h->edit.token;
                    nf.view = h->view.token;
                    nf.name = h->file.name;
                    nf.owner = h->owner;
                    nf.owned = true;
                    nf.idle_from = c.sent_at;
                    files_.push_back(std::move(nf));
                }
                break;
            case 1:
                if (f && mg->reply.is<doc::ManageReply::Done>() && f->last_rename == s.a)
                    f->name = "Renamed " + std::to_string(s.a);
                break;
            case 2:
                if (f && mg->reply.is<doc::ManageReply::Done>()) {
                    f->removed = true;
                    f->removing = false;
                }
                break;
            default:
                if (!mg->reply.is<doc::ManageReply::Failed>())
                    broken("owner session #" + std::to_string(c.slot) + " renamed file " +
                           (f ? f->id : std::string("?")) + ", which isn't its own");
                break;
        }
        return true;
    }
    if (m.is<SM::Welcome>()) return false;
    if (const auto* p = m.get_if<SM::Presence>()) {
        // A presence goes to the others only, relayed or as the room's presences come to a person who
        // joins, also one who took its place over from a connection still there.
        if (c.welcomed && p->client == c.client)
            broken("client #" + std::to_string(c.slot) + " got its own presence relayed back");
        auto sent = presences_.find({c.file_id, p->client});
        if (sent == presences_.end() ||
            std::find(sent->second.begin(), sent->second.end(), p->presence) == sent->second.end())
            broken("client #" + std::to_string(c.slot) + " got a presence of client " +
                   std::to_string(p->client) + " in file " + c.file_id +
                   " that it never sent (or not as the server relays it)");
        return true;
    }
    if (const auto* r = m.get_if<SM::Reported>()) {
        if (c.requests.empty() || c.requests.front().kind != Kind::Say || c.reports.empty())
            broken("client #" + std::to_string(c.slot) + " got an answer to a report it didn't send");
        c.requests.pop_front();
        if (!r->error) reports_kept_.emplace_back(c.file_id, c.reports.front());
        c.reports.pop_front();
        return true;
    }
    if (c.requests.empty() || c.requests.front().kind != Kind::Code) return false;
    const Step s = c.requests.front();
    const File& f = files_[s.b];
    // Still the file's code: no later one asked for, and the file not removed or being removed.
    const bool current =
        f.code && f.last_code == s.c && !f.removed && !f.removing && !f.expired && f.published;
    if (const auto* i = m.get_if<SM::Invite>()) {
        c.requests.pop_front();
        if (i->file != f.id || (current && i->token != f.code_token))
            broken("session #" + std::to_string(c.slot) + " asked for file " + f.id +
                   " by its join code and was invited to file " + i->file +
                   (i->file == f.id ? " with another link's token" : ""));
        return true;
    }
    if (const auto* r = m.get_if<SM::Refused>()) {
        c.requests.pop_front();
        if (current && (r->reason == "No session with that code" ||
                        r->reason == "That code has expired or its sharing was stopped"))
            broken("session #" + std::to_string(c.slot) + " asked for file " + f.id + " by its join code " +
                   *f.code + ", answered as made, and was refused: " + r->reason);
        return true;
    }
    return false;
}

void World::check_reports(store::Store& s) {
    const auto& kept = store::StoreAccess::reports(s);
    for (const auto& [file, reason] : reports_kept_) {
        auto f = std::find_if(files_.begin(), files_.end(), [&](const File& x) { return x.id == file; });
        if (f == files_.end() || f->removed || f->removing || f->expired) continue;
        const bool there = std::any_of(kept.begin(), kept.end(), [&](const auto& r) {
            return r && r->file == file && r->reason == reason;
        });
        if (!there)
            broken("the report \"" + reason + "\" on file " + file +
                   " was answered as kept, but the store doesn't have it when it opens again");
    }
}

void World::end_connections() {
    if (!o_.resume_after_restart) {
        clients_.clear();
        return;
    }
    for (auto& [slot, c] : clients_) {
        c->over = true;
        c->held.clear();
        c->has_queue = false;
    }
}

}  // namespace corvanta::sim::detail
