// The hub's rounds as the simulation runs them, and the connections' event loops.
#include "sim_world.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <iostream>

#include "corvanta/document/session/session.hpp"
#include "corvanta/json/mapping.hpp"
#include "corvanta/net/wire/wire.hpp"
#include "hub/state.hpp"

namespace corvanta::sim::detail {

// ---- the hub's rounds and the loops ----

void World::round(uint32_t max_events) {
    ++figures.rounds;
    // The disk's faults wait while a closing file's log and save are under way (when asked so).
    disk_->suspend(flushes() < quiet_until_flush_);
    for (uint32_t i = 0; i < max_events; ++i) {
        auto e = hub_->channel.try_recv();
        if (!e.ok()) break;
        if (o_.verbose) std::cerr << "    event " << e->index() << "\n";
        if (!take(std::move(e).value())) broken("the hub stopped on its own");
    }
    live::hub::end_round(*hub_);
    disk_->suspend(false);
}

bool World::take(Event event) {
    // A flush taken in on the hub's thread as the send gate was crowded still tells its end, later.
    if (const auto* flushed = event.get_if<Event::Flushed>(); flushed && flushed->flight != hub_->flight)
        ++figures.stale_flushes;
    // From the stop on, the flush it waits for is its own.
    if (event.is<Event::Stop>()) stopping_ = true;
    return live::hub::handle(*hub_, std::move(event));
}

bool World::settle() {
    for (int i = 0; i < 200; ++i) {
        loops();
        const bool events = hub_->channel.queued() > 0;
        // A deadline of the hub's that has come (its next round is due at once, or a held presence) is
        // something left to do: its loop would wake for it.
        const auto deadline = live::hub::next_deadline(*hub_);
        const bool due = deadline && *deadline <= now();
        if (!events && !due && workers_->size() == 0 && store_jobs_.size() == 0 && hub_->flight == 0)
            return true;
        if (store_jobs_.run_first()) ++figures.jobs;
        if (workers_->size() > 0) {
            workers_->run_at(0);
            ++figures.jobs;
        }
        round(256);
    }
    return false;
}

// Once no new event comes and every job has run, every request has its answer and no event is held.
void World::check_quiet() {
    if (!settle()) return;
    // The hub may still wait for a timer of its own: the clock is moved on to it (a few times, by at
    // most a minute each) before what is owed is judged.
    for (int i = 0; i < 8; ++i) {
        const auto deadline = live::hub::next_deadline(*hub_);
        if (!deadline || *deadline > now() + std::chrono::minutes(1)) break;
        ms_ += static_cast<uint64_t>(std::chrono::ceil<std::chrono::milliseconds>(
                                         std::max(*deadline - now(), clock::Instant::duration{}))
                                         .count());
        if (!settle()) return;
    }
    ++figures.quiet_checks;
    if (!live::hub::lines_idle(*hub_))
        broken("the hub holds an event that nothing will wake: no event comes and every job has run");
    for (const auto& [slot, c] : clients_) {
        if (c->over || c->left || c->close_seen || !c->has_queue) continue;
        std::string owed;
        if (!c->held.empty()) owed = "messages its queue holds back";
        if (!c->manage && !c->welcomed) owed = "its welcome";
        if (c->welcomed && !c->pending.empty())
            owed = "an answer to batch " + std::to_string(c->pending.begin()->first);
        if (c->pings > 0) owed = "a pong";
        if (!c->requests.empty()) owed = "the answer to its request (" + describe(c->requests.front()) + ")";
        if (!owed.empty())
            broken("client #" + std::to_string(slot) + " never gets " + owed +
                   ": no event comes and every job has run");
    }
    check_shown();
}

void World::loops() {
    for (auto& [slot, c] : clients_)
        loop(*c);
    // What the loops let through is acknowledged, relayed or welcomed from now on.
    check_platter();
}

// The connection's event loop: takes what the gate lets through, in order; drops what waits for a
// flush that failed; ends the connection after a close or once the hub let it go; tells the hub when
// its queue has drained to the mark it set.
void World::loop(Client& c) {
    if (c.over || !c.has_queue) return;
    const uint64_t durable = hub_->gate->durable();
    bool queue_over = false;
    for (int n = 0; n < 100000; ++n) {
        auto item = c.queue.try_recv();
        if (!item.ok()) {
            queue_over = item.error() == RecvError::Disconnected;
            break;
        }
        c.held.push_back(std::move(*item));
    }
    // Its person has reconnected on a new connection and reads this one no more: nothing more is written
    // to it (what it holds is dropped unwritten), so the server can't take anything for delivered there.
    if (c.resumed) c.held.clear();
    const uint64_t drop = c.bell->dropping;
    while (!c.held.empty() && !c.close_seen) {
        live::conn::Outgoing& item = c.held.front();
        if (drop != 0 && item.gate >= drop) {
            c.held.pop_front();
            continue;
        }
        if (item.gate > durable) break;
        live::conn::Outgoing taken = std::move(item);
        c.held.pop_front();
        if (auto* bin = std::get_if<live::conn::Outgoing::Binary>(&taken.v)) {
            // Its last byte is written: the client reads it.
            if (bin->written) bin->written->set_written();
            auto m = net::wire::decode_server(*bin->bytes, UINT64_MAX);
            if (!m.ok()) broken("a server message doesn't decode");
            receive(c, std::move(m).value());
        } else {
            auto& close = std::get<live::conn::Outgoing::Close>(taken.v);
            c.close_seen = true;
            c.close = std::make_pair(close.code, close.reason);
            if (!c.manage && close.reason == live::hub::text::kFileRemoved) told_removed_.insert(c.file_id);
            ++figures.closes;
            if (o_.verbose)
                std::cerr << "    #" << c.slot << " closed " << close.code << " " << close.reason << "\n";
        }
    }
    if (c.close_seen) c.held.clear();
    char byte;
    const bool shut = c.peer >= 0 && ::recv(c.peer, &byte, 1, MSG_DONTWAIT) == 0;
    if (c.close_seen || (queue_over && c.held.empty()) || shut) {
        c.over = true;
        ended(c);
        if (!c.left) (void)tx_.send(Event{Event::Left{c.conn}});
        return;
    }
    if (c.bell->drain_mark && c.queued.load() <= *c.bell->drain_mark) {
        c.bell->drain_mark.reset();
        (void)tx_.send(Event{Event::Drained{c.conn}});
    }
}

}  // namespace corvanta::sim::detail
