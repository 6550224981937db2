// The simulation's world: its clients and the steps it draws and runs.
#include "sim_world.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <iostream>

#include "corvanta/document/records/json/node/node_codec.hpp"
#include "corvanta/document/records/json/node_kind_codec.hpp"
#include "corvanta/document/records/json/style.hpp"
#include "corvanta/document/records/json/variable.hpp"
#include "corvanta/document/session/session.hpp"
#include "corvanta/json/mapping.hpp"
#include "corvanta/net/wire/wire.hpp"
#include "hub/state.hpp"

namespace corvanta::sim::detail {

// ---- connections ----

void World::send(Client& c, CM message) {
    // Through the wire codec, as a loop reads it.
    auto bytes = net::wire::encode_client(message);
    if (!bytes.ok()) broken("a client message can't be encoded");
    auto decoded = net::wire::decode_client(*bytes, UINT64_MAX);
    if (!decoded.ok()) broken("a client message doesn't decode");
    (void)tx_.send(Event{Event::Message{c.conn, bytes->size(), std::move(decoded).value(), {}}});
}

void World::hello(Client& c, CM message) {
    c.sent_at = unix_now();
    auto [qtx, qrx] = bounded_channel<live::conn::Outgoing>(1024);
    c.queue = std::move(qrx);
    c.has_queue = true;
    live::conn::Writer writer(std::move(qtx), c.queued, net::SharedCounter{}, net::SharedCounter{}, 8 << 20,
                              UINT64_MAX, UINT64_MAX, c.bell);
    auto [gtx, grx] = oneshot_channel<live::conn::GoAhead>();
    c.go_ahead = std::move(grx);
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) broken("no socket pair");
    c.peer = fds[0];
    c.loop_fd = ::dup(fds[1]);
    auto bytes = net::wire::encode_client(message);
    const uint64_t size = bytes.ok() ? bytes->size() : 100;
    // Its message bucket, as every admitted connection has (which pays for the corrections of its refused
    // batches): as generous as the store's settings here.
    auto budget = std::make_shared<live::conn::MessageBudget>(100000.0, 400000.0);
    (void)tx_.send(Event{Event::Hello{std::move(writer), std::move(gtx), c.conn, size, net::Socket(fds[1]),
                                      net::IpAddr::v4(192, 0, 2, static_cast<uint8_t>(1 + c.slot % 200)),
                                      std::move(message), std::move(budget)}});
}

Client* World::live_client(uint32_t slot, bool member) {
    auto it = clients_.find(slot);
    if (it == clients_.end() || it->second->over || it->second->left || it->second->close_seen)
        return nullptr;
    if (member && it->second->manage) return nullptr;
    return it->second.get();
}

std::vector<uint32_t> World::slots(bool members_only) const {
    std::vector<uint32_t> out;
    for (const auto& [slot, c] : clients_)
        if (!c->over && !c->left && !c->close_seen && (!members_only || !c->manage)) out.push_back(slot);
    return out;
}

void World::join(const Step& s) {
    if (s.b >= files_.size()) return;
    File& f = files_[s.b];
    const std::string& token = s.c == 0 ? f.edit : s.c == 1 ? f.comment : f.view;
    if (token.empty()) return;
    auto c = std::make_unique<Client>();
    c->slot = s.a;
    c->conn = next_conn_++;
    c->file = s.b;
    c->file_id = f.id;
    c->access = s.c;
    c->after_expiry = f.expired;
    CM::Join j;
    j.protocol = doc::PROTOCOL;
    j.file = f.id;
    j.token = token;
    j.name = "P" + std::to_string(s.a);
    j.color = "#123456";
    j.client = "sim/1";
    if (s.d != 0) {
        // The place of an earlier connection of the same file, kept by its client.
        auto old = clients_.find(s.d);
        if (old != clients_.end() && old->second->welcomed && old->second->file_id == f.id &&
            old->second->view && (old->second->over || old->second->left) && !old->second->resumed) {
            // The place moves to the new connection.
            Client& o = *old->second;
            o.resumed = true;
            j.resume = doc::Resume{o.session, o.client, o.seq, o.secret};
            c->view = o.view;
            c->seq = o.seq;
            c->next_batch = o.next_batch;
            c->next_node = o.next_node;
            c->frames = o.frames;
            shown_resumed(*c, o);
        }
    }
    ++figures.joins;
    Client& ref = *c;
    clients_[s.a] = std::move(c);
    hello(ref, CM{std::move(j)});
}

void World::batch(const Step& s) {
    Client* c = live_client(s.a, true);
    if (!c || !c->welcomed || !c->view) return;
    const doc::Document& d = c->view->document;
    if (d.pages().empty()) return;
    const doc::NodeId page = d.pages().front();
    std::vector<doc::Change> changes;
    uint64_t base = c->seq;
    switch (s.b % 5) {
        case 0: {
            const uint32_t n = c->next_node++;
            const doc::NodeId id = doc::make_node_id(c->client, n);
            changes.push_back(doc::Change::CreateNode{id,
                                                      json::to_value(doc::NodeKind::of(doc::NodeKind::Frame)),
                                                      page,
                                                      "a0" + std::to_string(n) + "V",
                                                      {}});
            c->frames.push_back(id);
            break;
        }
        case 1:
            changes.push_back(doc::Change::SetProp{page, doc::NodeProp::Name,
                                                   json::Value("Page " + std::to_string(c->next_batch))});
            break;
        case 2:
            // A node nobody made: refused as a conflict, with corrections.
            changes.push_back(doc::Change::SetProp{page, doc::NodeProp::Name, json::Value("x")});
            changes.push_back(doc::Change::SetProp{doc::make_node_id(c->client, 900000 + c->next_node++),
                                                   doc::NodeProp::Name, json::Value("gone")});
            break;
        case 3: {
            // Every frame of its own: heavy once there are more than two.
            for (doc::NodeId id : c->frames)
                changes.push_back(doc::Change::DeleteNode{id});
            c->frames.clear();
            if (changes.empty()) return;
            break;
        }
        case 4:
            base = c->seq + 5;  // a base the server hasn't reached: refused
            changes.push_back(doc::Change::SetProp{page, doc::NodeProp::Name, json::Value("ahead")});
            break;
    }
    const uint64_t number = c->next_batch++;
    c->pending[number] = changes;
    shown_sent(*c, number, changes, s.b % 5 == 4);
    ++figures.batches_sent;
    send(*c, CM{CM::Changes{base, number, std::move(changes)}});
}

void World::manage(const Step& s) {
    // A management session with the server's key: its hello, then its one request.
    auto c = std::make_unique<Client>();
    c->slot = s.a;
    c->conn = next_conn_++;
    c->manage = true;
    Client& ref = *c;
    clients_[s.a] = std::move(c);
    CM::ManageHello h;
    h.protocol = doc::PROTOCOL;
    h.key = key_;
    h.client = "sim/1";
    hello(ref, CM{std::move(h)});
    File* f = s.c < files_.size() ? &files_[s.c] : nullptr;
    MR request;
    switch (s.b % kManageKinds) {
        case 0:
            request = MR{
                MR::Publish{"New " + std::to_string(s.a), one_page_document("New " + std::to_string(s.a))}};
            break;
        case 1:
            if (!f) return;
            request = MR{MR::RemoveFile{f->id}};
            f->removing = true;
            break;
        case 2:
            if (!f) return;
            request = MR{MR::RenameFile{f->id, "Renamed " + std::to_string(s.a)}};
            // Unknown until answered.
            f->name.reset();
            f->last_rename = s.a;
            break;
        case 3:
            if (!f) return;
            request = MR{MR::CreateLink{f->id, doc::Access::Edit, "more"}};
            break;
        case 5:
            if (!f || f->view.empty()) return;
            request = MR{MR::MakeCode{f->id, f->view}};
            // Unknown until answered (a later code of the link takes the earlier one's place).
            f->code.reset();
            f->last_code = s.a;
            f->code_token = f->view;
            break;
        default:
            request = MR{MR::ListFiles{}};
            break;
    }
    // A request on a file that expired is answered as one on a missing file.
    ref.after_expiry = f && f->expired && s.b % kManageKinds != 0 && s.b % kManageKinds != 4;
    ref.requests.push_back(s);
    send(ref, CM{CM::Manage{std::move(request)}});
}

// A connection that isn't a member's: its hello sent.
Client& World::session(const Step& s, CM message) {
    auto c = std::make_unique<Client>();
    c->slot = s.a;
    c->conn = next_conn_++;
    c->manage = true;
    Client& ref = *c;
    clients_[s.a] = std::move(c);
    hello(ref, std::move(message));
    return ref;
}

void World::team(const Step& s) {
    if (s.b >= files_.size()) return;
    Client& c = session(s, CM{CM::TeamHello{doc::PROTOCOL, "sim/1", files_[s.b].id}});
    c.file = s.b;
    c.file_id = files_[s.b].id;
    c.requests.push_back(s);
}

void World::library(const Step& s) {
    if (s.b >= files_.size()) return;
    File& f = files_[s.b];
    if (f.edit.empty()) return;
    Client& c = session(s, CM{CM::LibraryHello{doc::PROTOCOL, f.id, f.edit, "sim/1"}});
    c.file = s.b;
    c.file_id = f.id;
    // The version, from what the answers told so far.
    Step asked = s;
    asked.d = s.c % 3 == 0   ? f.library_now + 1
              : s.c % 3 == 1 ? std::max<uint64_t>(f.library_now, 1)
                             : f.library_now + 2;
    f.library_asked = std::max<uint64_t>(f.library_asked, asked.d);
    f.library_refused.erase(asked.d);
    c.requests.push_back(asked);
    send(c, CM{CM::Library{LQ{LQ::PublishLibrary{library_bundle(asked.d)}}}});
}

void World::plugin(const Step& s) {
    Client& c = session(s, CM{CM::DirectoryHello{doc::PROTOCOL, key_, "sim/1"}});
    Step asked = s;
    asked.d = s.b == 0 || plugins_answered_.empty() ? ++plugin_asked_ : *plugins_answered_.rbegin();
    plugins_refused_.erase(asked.d);
    c.requests.push_back(asked);
    send(c, CM{CM::Directory{DQ{DQ::PublishPlugin{plugin_bundle(asked.d)}}}});
}

// ---- drawing and running steps ----

Step World::draw() {
    Step s;
    // What a fault left undone (a folder's names not synced, a log not cut back) shows only if a crash
    // comes before it is done again: for a while after a fault was hit, a crash is drawn far more often.
    if (o_.crashes && disk_->faults_hit() > faults_seen_) {
        faults_seen_ = disk_->faults_hit();
        crash_window_ = 40;
    }
    if (crash_window_ > 0) {
        --crash_window_;
        if (chance(4)) {
            crash_window_ = 0;
            s.kind = Kind::Crash;
            s.a = chance(50) ? 0 : 1 + pick(999);
            return s;
        }
    }
    // A save or a compaction queued: the disk fails during it more often (its snapshot, its next log and
    // their names, the meta.json after them), where a write left undone is easy to miss.
    if (o_.disk_faults && store_jobs_.count(1) > 0 && !disk_->armed() && chance(8)) {
        static constexpr uint32_t kinds[] = {0, 1, 3, 5};
        s.kind = Kind::Fault;
        s.a = kinds[pick(o_.file_op_faults ? 4 : 2)];
        if (!o_.sync_faults && s.a == 1) s.a = 0;
        if (!o_.sync_faults && s.a == 5) s.a = 3;
        s.b = pick(2);
        s.c = pick(6);
        return s;
    }
    const auto members = slots(true);
    const uint32_t r = pick(1000);
    auto any_member = [&] { return members[pick(static_cast<uint32_t>(members.size()))]; };
    if (r < 120 || members.empty()) {
        s.kind = Kind::Join;
        s.a = next_slot_++;
        s.b = pick(static_cast<uint32_t>(files_.size()));
        // A file that expired is asked for now and then (it is refused as a missing file); mostly another.
        if (files_[s.b].expired && chance(80)) s.b = pick(static_cast<uint32_t>(files_.size()));
        s.c = chance(60) ? 0 : chance(50) ? 1 : 2;
        // Reconnecting: an earlier connection of that file that has ended; one that was sent corrections
        // (or let go after them) comes back more often (its client retries at once), which, once its
        // file's room emptied and the file is read again, needs its full state.
        std::vector<uint32_t> ended, shed;
        for (const auto& [slot, c] : clients_)
            if ((c->over || c->left) && !c->resumed && !c->manage && c->file == s.b && c->welcomed &&
                (o_.resume_after_shed || !shed_files_.contains(c->file_id))) {
                ended.push_back(slot);
                if ((c->corrected || !c->unsettled.empty()) &&
                    (o_.resume_after_shed || !c->close || c->close->first != live::hub::kClosePolicy))
                    shed.push_back(slot);
            }
        if (!shed.empty() && chance(60)) {
            s.d = shed[pick(static_cast<uint32_t>(shed.size()))];
        } else if (chance(40) && !ended.empty()) {
            s.d = ended[pick(static_cast<uint32_t>(ended.size()))];
        }
        return s;
    }
    if (r < 450) {
        s.kind = Kind::Batch;
        s.a = any_member();
        const uint32_t k = pick(100);
        s.b = k < 50 ? 0 : k < 70 ? 1 : k < 82 ? 2 : k < 92 ? 3 : 4;
        return s;
    }
    if (r >= 455 && r < 480 && o_.presence_reports_codes) {
        std::vector<uint32_t> coded;
        for (uint32_t i = 0; i < files_.size(); ++i)
            if (files_[i].code) coded.push_back(i);
        if (r >= 475 && !coded.empty()) {
            s.kind = Kind::Code;
            s.a = next_slot_++;
            s.b = coded[pick(static_cast<uint32_t>(coded.size()))];
            return s;
        }
        s.kind = Kind::Say;
        s.a = any_member();
        const uint32_t k = pick(100);
        s.b = k < 60 ? 0 : k < 75 ? 1 : 2;
        return s;
    }
    if (r < 480) {
        s.kind = Kind::Ping;
        s.a = any_member();
        return s;
    }
    if (r < 490 && o_.floods) {
        s.kind = Kind::Flood;
        s.a = any_member();
        s.b = 50 + pick(400);
        return s;
    }
    if (r < 550) {
        s.kind = Kind::Leave;
        s.a = any_member();
        return s;
    }
    if (r < 870 && store_jobs_.size() > 0 && chance(r < 750 ? 40 : 50)) {
        // One of the store's own jobs (as often as the hub's rounds and jobs: each flush and each reading
        // waits for one), named by its pool and its place there.
        const auto [pool, k] = store_jobs_.named(pick(static_cast<uint32_t>(store_jobs_.size())));
        s.kind = Kind::StoreJob;
        s.a = pool;
        s.b = static_cast<uint32_t>(k);
        return s;
    }
    if (r < 750) {
        s.kind = Kind::Round;
        s.a = 1 + pick(8);
        return s;
    }
    if (r < 870) {
        s.kind = Kind::Job;
        s.a = pick(16);
        if (workers_->size() > 0) {
            // Named by what it is (its lane and its place there), which a shorter history keeps.
            const auto [lane, k] = workers_->named(s.a % workers_->size());
            s.kind = Kind::LaneJob;
            s.a = static_cast<uint32_t>(lane);
            s.b = static_cast<uint32_t>(k);
        }
        return s;
    }
    if (r < 900) {
        s.kind = Kind::Tick;
        // With expiry, now and then minutes pass: files go idle for longer than the store's idle time,
        // and its sweeps come due.
        s.a = o_.expiry && chance(25) ? 60000 + pick(30 * 60000) : 1 + pick(3000);
        return s;
    }
    if (r < 930 && o_.disk_faults) {
        s.kind = Kind::Fault;
        // With sync faults, a folder's sync apart too: its own kind, as a file's syncs, far more common,
        // would take nearly every sync fault.
        if (o_.file_op_faults) {
            s.a = pick(o_.sync_faults ? 6 : 4);
            if (!o_.sync_faults && s.a == 1) s.a = 4;
        } else {
            s.a = o_.sync_faults ? pick(3) : 0;
            if (s.a == 2) s.a = 5;
        }
        s.b = pick(2);
        s.c = pick(4);
        return s;
    }
    if (r < 940 && o_.crashes) {
        s.kind = Kind::Crash;
        s.a = chance(50) ? 0 : 1 + pick(999);
        return s;
    }
    if (r < 945 && o_.stops) {
        s.kind = Kind::Stop;
        return s;
    }
    if (r < 975 && r >= 968 && o_.owners) {
        s.kind = Kind::Owner;
        s.a = next_slot_++;
        const uint32_t k = pick(100);
        s.b = k < 40 ? 0 : k < 70 ? 1 : k < 85 ? 2 : 3;
        s.c = pick(static_cast<uint32_t>(files_.size()));
        return s;
    }
    if (r < 975 && o_.manage) {
        s.kind = Kind::Manage;
        s.a = next_slot_++;
        const uint32_t k = pick(100);
        s.b = k < 30 ? 0 : k < 45 ? 1 : k < 65 ? 2 : k < 82 ? 3 : k < 90 ? 5 : 4;
        s.c = pick(static_cast<uint32_t>(files_.size()));
        return s;
    }
    if (r < 990 && o_.libraries) {
        const uint32_t k = pick(100);
        s.a = next_slot_++;
        if (k < 30) {
            s.kind = Kind::Team;
            s.b = pick(static_cast<uint32_t>(files_.size()));
        } else if (k < 75) {
            s.kind = Kind::Library;
            s.b = pick(static_cast<uint32_t>(files_.size()));
            const uint32_t v = pick(100);
            s.c = v < 70 ? 0 : v < 85 ? 1 : 2;
        } else {
            s.kind = Kind::Plugin;
            s.b = chance(80) ? 0 : 1;
        }
        return s;
    }
    if (r >= 995) {
        s.kind = Kind::Settle;
        return s;
    }
    s.kind = Kind::Round;
    s.a = 256;
    return s;
}

void World::run(const Step& s) {
    ++figures.steps;
    // No fault while a removal is under way (when asked so).
    const bool removing = !o_.faults_while_removing &&
                          std::any_of(files_.begin(), files_.end(), [](const File& f) { return f.removing; });
    if (removing) disk_->disarm();
    if (s.kind == Kind::Join || s.kind == Kind::Manage || s.kind == Kind::Team || s.kind == Kind::Library ||
        s.kind == Kind::Plugin || s.kind == Kind::Code || s.kind == Kind::Owner)
        next_slot_ = std::max(next_slot_, s.a + 1);
    switch (s.kind) {
        case Kind::Join:
            if (s.kind == Kind::Join && clients_.contains(s.a)) break;
            join(s);
            break;
        case Kind::Batch:
            batch(s);
            break;
        case Kind::Ping:
            if (Client* c = live_client(s.a, true)) {
                ++c->pings;
                send(*c, CM{CM::Ping{}});
            }
            break;
        case Kind::Flood:
            if (Client* c = live_client(s.a, true); c && c->welcomed)
                for (uint32_t i = 0; i < s.b; ++i) {
                    if (i % 3 == 0) {
                        batch(Step{Kind::Batch, s.a, 1, 0, 0});
                    } else {
                        ++c->pings;
                        send(*c, CM{CM::Ping{}});
                    }
                }
            break;
        case Kind::Leave:
            if (Client* c = live_client(s.a, true)) {
                if (!o_.leave_in_failed_flush) {
                    // Its batches' round and flush are over first.
                    for (int i = 0; i < 20 && (hub_->channel.queued() > 0 || hub_->flight != 0); ++i) {
                        store_jobs_.run_all();
                        round(256);
                        loops();
                    }
                    c = live_client(s.a, true);
                    if (!c) break;
                }
                c->left = true;
                (void)tx_.send(Event{Event::Left{c->conn}});
            }
            break;
        case Kind::Round:
            round(s.a);
            break;
        case Kind::Job:
            if (workers_->size() > 0) {
                workers_->run_at(s.a % workers_->size());
                ++figures.jobs;
            }
            break;
        case Kind::LaneJob:
            if (workers_->run_named(static_cast<Lane>(s.a), s.b)) ++figures.jobs;
            break;
        case Kind::StoreJob:
            if (store_jobs_.run_named(s.a, s.b)) ++figures.jobs;
            break;
        case Kind::Tick:
            ms_ += s.a;
            break;
        case Kind::Fault:
            if (removing) break;
            ++figures.faults_armed;
            disk_->arm(static_cast<SimDisk::Fault>(s.a % 6), s.b == 0 ? ENOSPC : EIO, s.c);
            break;
        case Kind::Crash:
            crash(s.a);
            break;
        case Kind::Stop:
            clean_stop();
            break;
        case Kind::Manage:
            if (!clients_.contains(s.a)) manage(s);
            break;
        case Kind::Settle:
            if (o_.liveness) {
                check_quiet();
            } else if (settle()) {
                check_shown();
            }
            break;
        case Kind::Team:
            if (!clients_.contains(s.a)) team(s);
            break;
        case Kind::Library:
            if (!clients_.contains(s.a)) library(s);
            break;
        case Kind::Plugin:
            if (!clients_.contains(s.a)) plugin(s);
            break;
        case Kind::Say:
            say(s);
            break;
        case Kind::Code:
            if (!clients_.contains(s.a)) join_by_code(s);
            break;
        case Kind::Owner:
            if (!clients_.contains(s.a)) owner(s);
            break;
    }
    check_hub_waits();
    loops();
    judge_expiries();
    // A member let go after corrections: its file is marked (see resume_after_shed).
    for (auto& [slot, c] : clients_)
        if (c->close_seen && !c->manage && c->close && c->close->first == live::hub::kClosePolicy)
            shed_files_.insert(c->file_id);
}

void World::finish() {
    if (o_.liveness) {
        check_quiet();
    } else if (settle()) {
        check_shown();
    }
    clean_stop();
}

}  // namespace corvanta::sim::detail
