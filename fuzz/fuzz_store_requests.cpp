// Requests against a real store in a fresh data directory. The input is one byte of settings, then a run
// of steps: a byte choosing who asks (address, server key, owner token, access), a byte choosing one of
// the files the store made, two bytes of length, then a client message in its wire form. Management,
// owner, library, plugin directory, report, join-code and team requests go to the store as the hub hands
// them on (a write the store leaves elsewhere is run and landed at once); a join opens the file's room,
// batches are checked for size and logged, a ping flushes the logs, Seen moves both clocks on and sweeps,
// a signal makes the room's last member leave. Where a message names a file, link, token or code, "@"
// and a byte name one the store handed out. After every step the byte tallies must agree with the files,
// a refused request must leave the file list as it was, a removed file must be gone and a new file's
// links must open it; at the end the data directory must open again with the same files.
#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "corvanta/net/wire/wire.hpp"
#include "corvanta/store/store.hpp"
#include "corvanta/store/store_access.hpp"
#include "target.hpp"

namespace {

using namespace corvanta;
namespace stdfs = std::filesystem;
using CM = doc::ClientMessage;
using R = doc::ManageRequest;
using Reply = doc::ManageReply;

void check(bool ok) {
    if (!ok) std::abort();
}

// Small caps, so that a few requests reach every limit.
store::Settings fuzz_settings(uint8_t b) {
    store::Settings s{.connects_per_minute = 6,
                      .publishes_per_hour = 6,
                      .open_publish = (b & 2) != 0,
                      .idle_secs = 3600,
                      .max_file_mb = 1,
                      .max_total_bytes = 1 << 18,
                      .max_files_per_ip = 3,
                      .max_bytes_per_ip = 1 << 17,
                      .max_files = 6,
                      .max_file_bytes = 1 << 16,
                      .max_links = 4,
                      .compact_after = 4,
                      .compact_bytes = 4096,
                      .session = {.max_message_bytes = 1 << 16,
                                  .max_batch_changes = 64,
                                  .max_layers = 200,
                                  .max_people = 3,
                                  .max_name_chars = 64,
                                  .max_recent_batches = 4,
                                  .max_recent_changes = 256,
                                  .max_recent_bytes = 1 << 16},
                      .max_plugins = 3,
                      .max_plugin_bytes = 1 << 16,
                      .max_plugins_bytes = 1 << 17,
                      .min_free_bytes = 0};
    if (b & 4) s.team_access = (b & 8) ? doc::Access::Edit : doc::Access::View;
    return s;
}

// What the store handed out, for messages to name.
struct Known {
    std::vector<std::string> files, links, tokens, codes;
};

void fill(std::string& s, const std::vector<std::string>& pool) {
    if (s.empty() || s[0] != '@' || s.size() > 2 || pool.empty()) return;
    s = pool[(s.size() == 2 ? static_cast<uint8_t>(s[1]) : 0) % pool.size()];
}

void fill_request(R& request, const Known& k) {
    std::visit(
        [&](auto& m) {
            if constexpr (requires { m.file; }) fill(m.file, k.files);
            if constexpr (requires { m.link; }) fill(m.link, k.links);
            if constexpr (requires { m.token; }) fill(m.token, k.tokens);
            if constexpr (std::is_same_v<std::decay_t<decltype(m)>, R::OwnedFiles>)
                for (auto& [file, token] : m.files) {
                    fill(file, k.files);
                    fill(token, k.tokens);
                }
        },
        request.v);
}

struct Who {
    net::IpAddr address;
    bool keyed;  // holds the server key: manage requests, plugin publisher
    bool owner;  // an owner session of the chosen file (without the key)
    bool admit;  // says hello first: the address gate and the sweep it runs
    doc::Access access;
};

Who who_of(uint8_t b) {
    static const char* const kAddresses[] = {"127.0.0.1", "127.0.0.2", "127.1.0.1", "::1"};
    return Who{*net::IpAddr::parse(kAddresses[b & 3]), (b & 4) != 0, (b & 8) != 0, (b & 64) != 0,
               doc::access_from_wire((b >> 4) & 3)};
}

struct Room {
    doc::Session session;
    std::vector<std::pair<doc::ClientId, std::string>> people;  // with the link each joined through
};

class Run {
  public:
    Run(store::Store& s, bool elsewhere) : s_(s) {
        store::StoreAccess::unix_secs(s) = [this] { return unix_; };
        store::StoreAccess::monotonic(s) = [this] { return mono_; };
        s.set_writes_elsewhere(elsewhere);
        k_.tokens.push_back(s.server_key());
    }
    // The store may read its clocks as it closes, after this run.
    ~Run() {
        store::StoreAccess::unix_secs(s_) = [at = unix_] { return at; };
        store::StoreAccess::monotonic(s_) = [at = mono_] { return at; };
    }
    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;

    void step(const Who& who, uint8_t pick, CM message, uint64_t size) {
        // What the store still does in the background ends before the next request, as the hub's lines
        // hold a request until what it needs of the store has ended (the store never waits for it).
        s_.settle();
        const std::string file =
            k_.files.empty() || pick == 0xff ? "0000000000000000" : k_.files[pick % k_.files.size()];
        if (who.admit && s_.admit_connection(who.address)) return;
        if (auto* m = message.get_if<CM::Manage>()) {
            fill_request(m->request, k_);
            return manage(who, file, m->request);
        }
        if (auto* l = message.get_if<CM::Library>()) {
            auto answer = s_.library_request(who.address, file, who.access, l->request);
            landed(std::move(answer.pending), std::move(answer.elsewhere));
            return;
        }
        if (auto* d = message.get_if<CM::Directory>()) {
            auto answer = s_.directory_request(who.address, who.keyed, d->request);
            landed(std::move(answer.pending), std::move(answer.elsewhere));
            return;
        }
        if (auto* r = message.get_if<CM::Report>()) {
            std::optional<std::string> link;
            if (!k_.links.empty() && who.owner) link = k_.links[pick % k_.links.size()];
            landed(s_.report(file, link, who.address, r->reason).pending);
            return;
        }
        if (auto* j = message.get_if<CM::Join>()) return join(std::move(*j));
        if (message.is<CM::Changes>()) return changes(file, pick, std::move(message), size);
        if (message.is<CM::Ping>()) {
            for (const std::string& failed : s_.flush_logs())
                rooms_.erase(failed);
            return;
        }
        if (auto* seen = message.get_if<CM::Seen>()) {
            const uint64_t secs = std::min<uint64_t>(seen->seq, 40 * 86400);
            unix_ += secs;
            mono_ += std::chrono::seconds(secs);
            return s_.expire();
        }
        if (message.is<CM::Signal>()) return leave(file);
        if (auto* o = message.get_if<CM::OwnerHello>()) {
            fill(o->file, k_.files);
            fill(o->owner, k_.tokens);
            (void)s_.server_info(who.address, o->file, o->owner);
            return;
        }
        if (auto* c = message.get_if<CM::CodeHello>()) {
            fill(c->code, k_.codes);
            auto found = s_.join_by_code(who.address, c->code);
            if (found.ok()) check(s_.check_link(found->first, found->second).ok());
            return;
        }
        if (auto* t = message.get_if<CM::TeamHello>()) {
            fill(t->file, k_.files);
            auto token = s_.team_request(t->file);
            if (!token.ok()) return;
            landed(std::move(token->pending));
            // The team link, once kept, opens the file with the team's access.
            auto grant = s_.check_link(t->file, token->value);
            check(grant.ok() && grant->access == *s_.settings().team_access);
            learn_token(std::move(token->value));
            return;
        }
    }

    // Every room handed back, the logs flushed and the saves ended.
    void close_all() {
        for (auto& [id, room] : rooms_)
            s_.close_file(id, std::move(room.session));
        rooms_.clear();
        (void)s_.flush_logs();
        s_.settle();
    }

    std::vector<std::string> ids() const {
        std::vector<std::string> out;
        for (const doc::FileRow& row : s_.file_rows(nullptr))
            out.push_back(row.info.id);
        return out;
    }

    uint64_t unix_ = 1700000000;
    clock::Instant mono_ = clock::Instant{} + std::chrono::hours(1000);

  private:
    store::FileView live() {
        return [this](std::string_view id) -> std::optional<store::FilePresence> {
            auto it = rooms_.find(std::string(id));
            if (it == rooms_.end()) return std::nullopt;
            return store::FilePresence{it->second.session.seq(),
                                       static_cast<uint32_t>(it->second.people.size())};
        };
    }

    void learn_token(std::string token) {
        if (k_.tokens.size() < 64) k_.tokens.push_back(std::move(token));
    }
    void learn_link(const doc::NewLink& l) {
        if (k_.links.size() < 64) k_.links.push_back(l.link.id);
        learn_token(l.token);
    }
    // A new file: listed, and each of its links opens it with its access.
    void learn_file(const doc::FileInfo& info, const doc::NewLink& edit, const doc::NewLink& view) {
        const auto now = ids();
        check(std::find(now.begin(), now.end(), info.id) != now.end());
        auto e = s_.check_link(info.id, edit.token);
        auto v = s_.check_link(info.id, view.token);
        check(e.ok() && e->access == doc::Access::Edit && e->link == edit.link.id);
        check(v.ok() && v->access == doc::Access::View && v->link == view.link.id);
        if (k_.files.size() < 64) k_.files.push_back(info.id);
        learn_link(edit);
        learn_link(view);
    }

    // A write left to the caller, run here as the hub's lane would, and taken in; or an answer left to
    // build elsewhere, built.
    store::PendingAnswer landed(std::shared_ptr<store::PendingWrite> pending,
                                std::optional<store::AnswerElsewhere> elsewhere = std::nullopt) {
        if (!pending) {
            if (elsewhere) {
                (void)elsewhere->build();
                if (elsewhere->done) elsewhere->done();
            }
            return {};
        }
        pending->run();
        return s_.land_write(*pending);
    }

    void manage(const Who& who, const std::string& file, const R& request) {
        const std::vector<std::string> before = ids();
        std::optional<std::string> managed;
        if (who.owner) managed = file;
        store::ManageOutcome out = who.keyed ? s_.manage(who.address, request, live())
                                             : s_.manage_as_owner(who.address, managed, request, live());
        if (out.pending) {
            auto answer = landed(std::move(out.pending));
            auto* later = std::get_if<store::ManageOutcome>(&answer);
            check(later != nullptr);
            out.reply = std::move(later->reply);
            if (later->removed_file) out.removed_file = later->removed_file;
            for (auto& r : later->revoked_links)
                out.revoked_links.push_back(std::move(r));
        } else {
            landed(nullptr, std::move(out.elsewhere));
        }
        const std::vector<std::string> after = ids();
        if (out.removed_file) {
            check(std::find(after.begin(), after.end(), *out.removed_file) == after.end());
            rooms_.erase(*out.removed_file);  // dropped without being handed back, as the hub does
        } else if (out.reply.is<Reply::Failed>()) {
            check(before == after);
        }
        // Whoever joined through a revoked link leaves; a room emptied so is handed back.
        for (const auto& [f, link] : out.revoked_links) {
            auto room = rooms_.find(f);
            if (room == rooms_.end()) continue;
            auto& people = room->second.people;
            for (auto it = people.begin(); it != people.end();) {
                if (it->second != link) {
                    ++it;
                    continue;
                }
                (void)room->second.session.leave(it->first);
                it = people.erase(it);
            }
            s_.log_changes(f, room->second.session);
            if (people.empty()) {
                s_.close_file(f, std::move(room->second.session));
                rooms_.erase(room);
            }
        }
        if (auto* p = out.reply.get_if<Reply::Published>()) learn_file(p->file, p->edit, p->view);
        if (auto* h = out.reply.get_if<Reply::Hosted>()) {
            learn_file(h->file, h->edit, h->view);
            check(s_.check_owner_token(h->file.id, h->owner));
            learn_token(h->owner);
        }
        if (auto* l = out.reply.get_if<Reply::Link>()) learn_link(l->link);
        if (auto* c = out.reply.get_if<Reply::Code>())
            if (k_.codes.size() < 64) k_.codes.push_back(c->code);
    }

    void join(CM::Join j) {
        fill(j.file, k_.files);
        fill(j.token, k_.tokens);
        auto grant = s_.check_link(j.file, j.token);
        if (!grant.ok()) return;
        auto room = rooms_.find(j.file);
        if (room == rooms_.end()) {
            auto opened = s_.open_file(j.file);
            if (!opened.ok()) return;
            room = rooms_.emplace(j.file, Room{std::move(opened).value(), {}}).first;
        }
        // The session compares the token with its own, empty in every file the store opens: the link was
        // checked above, as the hub checks it.
        j.token.clear();
        auto joined = room->second.session.join(j, grant->access);
        if (!joined.refused()) room->second.people.emplace_back(joined.joined().client, grant->link);
        s_.log_changes(j.file, room->second.session);
        if (room->second.people.empty()) leave(j.file);
    }

    void changes(const std::string& file, uint8_t pick, CM message, uint64_t size) {
        auto room = rooms_.find(file);
        if (room == rooms_.end() || room->second.people.empty()) return;
        Room& r = room->second;
        const doc::ClientId sender = r.people[pick % r.people.size()].first;
        if (s_.check_change_size(file, r.session, size)) return;
        (void)r.session.handle_message(sender, std::move(message));
        s_.log_changes(file, r.session);
    }

    // The room's last member leaves; an empty room is handed back.
    void leave(const std::string& file) {
        auto room = rooms_.find(file);
        if (room == rooms_.end()) return;
        Room& r = room->second;
        if (!r.people.empty()) {
            (void)r.session.leave(r.people.back().first);
            r.people.pop_back();
            s_.log_changes(file, r.session);
        }
        if (!r.people.empty()) return;
        s_.close_file(file, std::move(r.session));
        rooms_.erase(room);
    }

    store::Store& s_;
    Known k_;
    std::map<std::string, Room> rooms_;
};

stdfs::path data_dir() {
    static const stdfs::path dir =
        stdfs::temp_directory_path() / ("fuzz_store_requests_" + std::to_string(::getpid()));
    return dir;
}

store::Store open_store(const store::Settings& settings) {
    auto opened = store::Store::open(data_dir(), settings);
    auto* s = std::get_if<store::Store>(&opened);
    check(s != nullptr);
    return std::move(*s);
}

}  // namespace

CORVANTA_FUZZ_TARGET(data, size) {
    if (size < 1) return 0;
    const store::Settings settings = fuzz_settings(data[0]);
    const stdfs::path dir = data_dir();
    stdfs::remove_all(dir);
    std::vector<std::string> kept;
    uint64_t unix = 0;
    {
        store::Store s = open_store(settings);
        Run run(s, data[0] & 1);
        size_t at = 1;
        for (int steps = 0; steps < 64 && at + 4 <= size; ++steps) {
            const Who who = who_of(data[at]);
            const uint8_t pick = data[at + 1];
            const size_t len = data[at + 2] | (static_cast<size_t>(data[at + 3]) << 8);
            at += 4;
            if (len > size - at) break;
            auto message = net::wire::decode_client(ByteSpan(data + at, len), 1 << 16);
            at += len;
            if (!message.ok()) continue;
            run.step(who, pick, std::move(message).value(), len);
            check(store::StoreAccess::tallies_hold(s));
        }
        run.close_all();
        check(store::StoreAccess::tallies_hold(s));
        kept = run.ids();
        unix = run.unix_;
    }
    // What was kept is what the data directory holds.
    {
        store::Store again = open_store(settings);
        Run reread(again, false);
        reread.unix_ = unix;
        check(reread.ids() == kept);
        check(store::StoreAccess::tallies_hold(again));
    }
    stdfs::remove_all(dir);
    return 0;
}
