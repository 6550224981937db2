// The promises the simulation checks on the files: as a reopened store finds them.
#include "sim_world.hpp"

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
#include "corvanta/store/library/publish.hpp"
#include "corvanta/store/plugins/bundle.hpp"
#include "corvanta/store/store.hpp"
#include "corvanta/store/store_access.hpp"
#include "library_fixture.hpp"
#include "zip_fixture.hpp"

namespace corvanta::sim::detail {

[[noreturn]] void broken(std::string what) {
    throw Broken{std::move(what)};
}

// ---- documents ----

// A hash of a document state: of the binary form of its full state.
uint64_t state_hash(const doc::DocState& s) {
    auto full = s.document.full_state(s.position_keys);
    if (!full.ok()) broken("a view's full state can't be built: " + full.error().text);
    auto bytes = doc::encode_changes(*full);
    if (!bytes.ok()) broken("a view's full state can't be encoded");
    uint64_t h = 1469598103934665603ull;
    for (uint8_t b : *bytes) {
        h ^= b;
        h *= 1099511628211ull;
    }
    return h;
}

uint64_t batch_hash(const doc::Batch& b) {
    Bytes bytes;
    ByteWriter w(bytes);
    doc::write_batch(w, b);
    uint64_t h = 1469598103934665603ull;
    for (uint8_t x : bytes) {
        h ^= x;
        h *= 1099511628211ull;
    }
    return h;
}

doc::DocState state_of(std::vector<doc::Change> changes) {
    auto built = doc::Session::from_snapshot(std::move(changes));
    if (!built.ok()) broken("a welcome's state can't be built: " + built.error().text);
    return std::move(built->first);
}

std::vector<doc::Change> one_page_document(const std::string& name) {
    doc::Document d = doc::Document::new_empty(name);
    (void)d.add_page("Page 1");
    d.set_current_page(d.pages().front());
    doc::Session s = doc::Session::create(std::move(d), doc::SessionLimits{});
    auto full = s.full_state();
    return full.ok() ? std::move(full).value() : std::vector<doc::Change>{};
}

// ---- bundles ----

// Version `v` of the library every file may hold, as the store's tests build a library bundle.
Bytes library_bundle(uint64_t v) {
    return store::testing::bytes_of(store::testing::make_zip(
        {{"library/manifest.json", R"({"id":"kit","name":"Kit","version":)" + std::to_string(v) + "}"},
         {"library/document.json", store::testing::library_document({})}}));
}

std::string plugin_version(uint32_t n) {
    return "1.0." + std::to_string(n);
}

// Version 1.0.`n` of the one plugin the directory is sent: a module with a memory and corvanta_run
// (i32) -> i32, in the store's bundle.
Bytes plugin_bundle(uint32_t n) {
    store::plugins::Bundle b;
    b.manifest = std::string(R"({"id": ")") + kPlugin + R"(", "name": "Sim", "version": ")" +
                 plugin_version(n) + R"(", "main": "plugin.wasm"})";
    b.code = {0x00, 0x61, 0x73, 0x6D, 0x01, 0x00, 0x00, 0x00,                              // header
              0x01, 0x06, 0x01, 0x60, 0x01, 0x7F, 0x01, 0x7F,                              // (i32) -> i32
              0x03, 0x02, 0x01, 0x00,                                                      // one function
              0x05, 0x03, 0x01, 0x00, 0x01,                                                // memory 1
              0x07, 0x19, 0x02, 0x06, 'm',  'e',  'm',  'o',  'r', 'y', 0x02, 0x00, 0x0C,  // exports
              'c',  'o',  'r',  'v',  'a',  'n',  't',  'a',  '_', 'r', 'u',  'n',  0x00,
              0x00, 0x0A, 0x06, 0x01, 0x04, 0x00, 0x20, 0x00, 0x0B};  // local.get 0
    return b.write();
}

void World::check_files(store::Store& s, bool clean) {
    if (std::exchange(adopt_, false)) {
        // After a crash a publish may be on the server with its answer lost: the file is known from now.
        for (const auto& [id, entry] : store::StoreAccess::files(s)) {
            if (std::any_of(files_.begin(), files_.end(), [&](const File& f) { return f.id == id; }))
                continue;
            File f;
            f.id = id;
            f.owned = entry.meta.owner.has_value();
            files_.push_back(std::move(f));
        }
    }
    if (clean) {
        // After a clean stop every file on the server is one whose publish was answered, and none that its
        // people were told was removed.
        for (const auto& [id, entry] : store::StoreAccess::files(s)) {
            auto known =
                std::find_if(files_.begin(), files_.end(), [&](const File& f) { return f.id == id; });
            if (known == files_.end())
                broken("file " + id +
                       " is on the server after a clean stop, but its publish was never answered");
            if (told_removed_.contains(id))
                broken("file " + id +
                       " came back after a clean stop, but its people were told it was removed");
        }
    }
    for (File& f : files_) {
        auto entry = s.file_entry(f.id);
        // An expired file may still be on the disk when the store opens again (its removal not done or
        // not lasting the crash): the store's opening sweep takes it out again (sweep_at_start).
        if (f.expired) continue;
        if (f.removed) {
            if (entry.ok()) broken("file " + f.id + " came back after its removal was answered");
            continue;
        }
        if (!entry.ok()) {
            if (f.removing || !f.published) continue;
            broken("file " + f.id + " is missing: " + entry.error());
        }
        if (f.name && (*entry)->meta.name != *f.name && !f.removing)
            broken("file " + f.id + " is named \"" + (*entry)->meta.name + "\", not \"" + *f.name +
                   "\" as answered");
        if (!f.removing) {
            check_library(f, **entry, clean);
            for (const std::string& token : f.team)
                if (auto grant = s.check_link(f.id, token); !grant.ok())
                    broken("file " + f.id +
                           "'s team link handed out no longer lets its holder in: " + grant.error());
        }
        const uint64_t library = (*entry)->meta.library ? (*entry)->meta.library->version : 0;
        f.library_now = f.library_answered = library;
        f.library_asked = std::max(f.library_asked, library);
        f.library_refused.clear();
        auto session = s.open_file(f.id);
        if (!session.ok()) broken("file " + f.id + " can't be opened again: " + session.error());
        ++figures.reopen_checks;
        Truth& t = truth_[f.id];
        const uint64_t seq = session->seq();
        if (t.any_seen && t.seen_max > seq)
            broken("file " + f.id + " opened again at sequence " + std::to_string(seq) + ", but sequence " +
                   std::to_string(t.seen_max) + " was acknowledged, relayed or welcomed");
        auto st = t.state_at.find(seq);
        if (st != t.state_at.end() && st->second != state_hash(session->state()))
            broken("file " + f.id + " opened again at sequence " + std::to_string(seq) +
                   " holds another state than the views saw there");
        for (const auto& item : session->recent().items()) {
            const doc::BatchRef& b = item.batch;
            auto seen = t.batch_at.find(b->seq);
            if (seen != t.batch_at.end() && seen->second != batch_hash(*b))
                broken("file " + f.id + " holds another batch at sequence " + std::to_string(b->seq) +
                       " than the views saw");
        }
        // What was never seen may be taken again by later batches: the truth starts from the file.
        t.state_at.erase(t.state_at.upper_bound(seq), t.state_at.end());
        t.batch_at.erase(t.batch_at.upper_bound(seq), t.batch_at.end());
        t.state_at[seq] = state_hash(session->state());
        t.seen_max = seq;
        t.any_seen = true;
        t.platter_checked = seq;
        s.close_file(f.id, std::move(session).value());
    }
    check_plugins(s, clean);
}

void World::check_platter() {
    if (!o_.virtual_crashes) return;
    // The files with a sequence acknowledged, relayed or welcomed past what a crash was last found to
    // keep of them; excused as at a reopening: those removed or being removed, and those whose publish
    // wasn't answered.
    std::vector<File*> due;
    for (File& f : files_) {
        if (f.removed || f.removing || f.expired || !f.published) continue;
        auto t = truth_.find(f.id);
        if (t != truth_.end() && t->second.any_seen && t->second.seen_max > t->second.platter_checked)
            due.push_back(&f);
    }
    if (due.empty()) return;
    // A platter read before is read again only for the files not read from it yet.
    if (const uint64_t v = disk_->platter_version(); v != platter_read_) {
        platter_read_ = v;
        platter_seqs_.clear();
    }
    std::vector<File*> unread;
    for (File* f : due)
        if (!platter_seqs_.contains(f->id)) unread.push_back(f);
    if (!unread.empty()) {
        ++figures.virtual_crashes;
        const stdfs::path at = dir_.string() + "-platter";
        std::error_code ec;
        stdfs::remove_all(at, ec);
        stdfs::create_directories(at, ec);
        disk_->platter_to(at);
        {
            // Nothing of the simulation's own runs while this store waits (it waits for nothing: its work
            // runs at once), so the history goes on as without it.
            RunWhileWaiting alone([] { return false; });
            // On the real disk, with ids of its own: the seed's stream of names goes on as without it.
            std::mt19937_64 rng(platter_read_);
            store::Store s = open_store(at, nullptr, drawn_from(rng), "after a virtual crash");
            for (File* f : unread) {
                PlatterRead& read = platter_seqs_[f->id];
                auto entry = s.file_entry(f->id);
                if (!entry.ok()) {
                    read.missing = true;
                    read.error = entry.error();
                    continue;
                }
                auto session = s.open_file(f->id);
                if (!session.ok()) {
                    read.error = session.error();
                    continue;
                }
                read.seq = session->seq();
                s.close_file(f->id, std::move(session).value());
            }
        }
        stdfs::remove_all(at, ec);
    }
    for (File* f : due) {
        const PlatterRead& read = platter_seqs_[f->id];
        Truth& t = truth_[f->id];
        if (read.missing) broken("file " + f->id + " is missing after a virtual crash: " + read.error);
        if (!read.seq)
            broken("file " + f->id + " can't be opened again after a virtual crash: " + read.error);
        if (*read.seq < t.seen_max)
            broken("file " + f->id + " opened again at sequence " + std::to_string(*read.seq) +
                   " after a virtual crash, but sequence " + std::to_string(t.seen_max) +
                   " was acknowledged, relayed or welcomed");
        t.platter_checked = t.seen_max;
    }
}

File* World::file_by_id(std::string_view id) {
    auto it = std::find_if(files_.begin(), files_.end(), [&](const File& f) { return f.id == id; });
    return it == files_.end() ? nullptr : &*it;
}

void World::expired(std::string_view file, const char* how) {
    ++figures.expired_files;
    if (File* f = file_by_id(file)) f->expired = true;
    expiries_.push_back({std::string(file), unix_now(), how});
}

// A file published without the key expires only once idle, with no room and no reading: judged once the
// step's messages are read (a member the hub let go before its file expired has its close by then).
void World::judge_expiries() {
    std::erase_if(expiries_, [&](const Expiry& e) {
        File* f = file_by_id(e.file);
        if (!f) return false;  // its publish's answer isn't read yet
        f->expired = true;
        const std::string what = "file " + f->id + " expired (" + e.how + ")";
        if (!f->owned) broken(what + ", but it was published with the server key");
        if (e.at < f->idle_from + kIdleSecs)
            broken(what + " " + std::to_string(e.at > f->idle_from ? e.at - f->idle_from : 0) +
                   " s after it was last in use, before its " + std::to_string(kIdleSecs) +
                   " s of idle time");
        for (const auto& [slot, c] : clients_)
            if (!c->manage && c->file_id == f->id && c->welcomed && !c->left && !c->over && !c->close_seen &&
                !c->resumed && !close_held(*c))
                broken(what + " while client #" + std::to_string(slot) + " was in its room");
        return true;
    });
}

void World::check_library(const File& f, const store::FileEntry& entry, bool clean) {
    const uint64_t v = entry.meta.library ? entry.meta.library->version : 0;
    if (v < f.library_answered)
        broken("file " + f.id + "'s library is at version " + std::to_string(v) + ", but version " +
               std::to_string(f.library_answered) + " was answered as published");
    if (v > f.library_asked)
        broken("file " + f.id + "'s library is at version " + std::to_string(v) + ", which nobody published");
    if (clean && f.library_refused.contains(v))
        broken("file " + f.id + "'s library is at version " + std::to_string(v) +
               " after a clean stop, but its publish was refused");
    if (v == 0) return;
    const auto bundle = read_file(store::library::version_path(dir_ / "files" / f.id, v));
    if (!bundle || *bundle != library_bundle(v))
        broken("file " + f.id + "'s library version " + std::to_string(v) + " isn't the bundle published");
}

void World::check_plugins(store::Store& s, bool clean) {
    for (const uint32_t n : plugins_answered_) {
        auto fetched = s.directory_request(net::IpAddr::v4(198, 51, 100, 1), false,
                                           DQ{DQ::FetchPlugin{kPlugin, plugin_version(n)}});
        DR reply = std::move(fetched.reply);
        if (fetched.elsewhere) {
            SM built = fetched.elsewhere->build();
            if (fetched.elsewhere->done) fetched.elsewhere->done();
            if (auto* d = built.get_if<SM::Directory>()) reply = std::move(d->reply);
        }
        const auto* b = reply.get_if<DR::Bundle>();
        if (!b) {
            const auto* failed = reply.get_if<DR::Failed>();
            broken("plugin version " + plugin_version(n) +
                   " was answered as published, but can't be fetched" +
                   (failed ? ": " + failed->reason : ""));
        }
        if (b->bundle != plugin_bundle(n))
            broken("plugin version " + plugin_version(n) + " isn't the bundle published");
    }
    if (clean)
        for (const uint32_t n : plugins_refused_)
            if (s.directory_lookup(kPlugin, plugin_version(n)))
                broken("plugin version " + plugin_version(n) +
                       " is in the directory after a clean stop, but its publish was refused");
    plugins_refused_.clear();
}

}  // namespace corvanta::sim::detail
