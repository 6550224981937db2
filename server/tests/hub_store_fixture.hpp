// The hub over the server's own store on disk, as the store's sync tests drive it: a connection as the
// hub sees it, a temporary data directory, a page to publish, the store opened on it and a library file.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "corvanta/live/hub/hub.hpp"
#include "corvanta/net/wire/wire.hpp"
#include "corvanta/server/serve_store.hpp"
#include "corvanta/store/disk.hpp"
#include "corvanta/store/store.hpp"
#include "corvanta/store/store_access.hpp"

namespace corvanta::server::hub_store_fixture {

namespace hub = live::hub;
namespace conn = live::conn;
namespace stdfs = std::filesystem;
using CM = doc::ClientMessage;
using SM = doc::ServerMessage;
using MR = doc::ManageRequest;
using Reply = doc::ManageReply;

// One connection as the hub sees it: the messages queued for it, decoded.
struct Conn {
    std::uint64_t id;
    conn::OutgoingReceiver queue;
    conn::Writer writer;
    conn::GoAheadReceiver go;

    explicit Conn(std::uint64_t i) : id(i) {
        auto [tx, rx] = bounded_channel<conn::Outgoing>(4096);
        queue = std::move(rx);
        writer = conn::Writer(std::move(tx), net::SharedCounter{}, net::SharedCounter{}, net::SharedCounter{},
                              64ull << 20, UINT64_MAX, UINT64_MAX);
    }
    hub::Event hello(CM message) {
        auto [tx, rx] = oneshot_channel<conn::GoAhead>();
        go = std::move(rx);
        return hub::Event{hub::Event::Hello{writer, std::move(tx), id, 100, net::Socket{},
                                            net::IpAddr::v4(10, 0, 0, 1), std::move(message), nullptr}};
    }
    hub::Event message(CM m) const { return hub::Event{hub::Event::Message{id, 100, std::move(m)}}; }
    std::vector<SM> received() {
        std::vector<SM> out;
        for (int i = 0; i < 10000; ++i) {
            auto item = queue.try_recv();
            if (!item.ok()) break;
            if (auto* b = std::get_if<conn::Outgoing::Binary>(&item->v)) {
                auto m = net::wire::decode_server(*b->bytes, UINT64_MAX);
                if (m.ok()) out.push_back(std::move(m).value());
            }
        }
        return out;
    }
};

struct TempDir {
    stdfs::path path;
    TempDir() {
        std::string pattern = (stdfs::temp_directory_path() / "corvanta-syncs-XXXXXX").string();
        path = ::mkdtemp(pattern.data());
    }
    ~TempDir() {
        std::error_code ec;
        stdfs::remove_all(path, ec);
    }
};

inline std::vector<doc::Change> one_page() {
    doc::Document d = doc::Document::new_empty("Doc");
    EXPECT_TRUE(d.add_page("Page 1").ok());
    d.set_current_page(d.pages().front());
    auto full = doc::Session::create(std::move(d), doc::SessionLimits{}).full_state();
    EXPECT_TRUE(full.ok());
    return full.ok() ? std::move(full).value() : std::vector<doc::Change>{};
}

// The store of the data directory `dir` (the test ends when it can't be opened).
inline store::Store open_store(const stdfs::path& dir, std::shared_ptr<store::disk::FileOps> ops = nullptr) {
    auto opened = store::Store::open(dir, store::Settings{}, std::move(ops));
    if (!std::holds_alternative<store::Store>(opened)) {
        ADD_FAILURE() << "the store couldn't be opened";
        std::abort();
    }
    return std::move(std::get<store::Store>(opened));
}

// A file of `s` holding a team library, made before the hub starts: its id and edit link's token.
inline std::pair<std::string, std::string> library_file(store::Store& s) {
    auto made = s.manage(net::IpAddr::v4(10, 0, 0, 1), MR{MR::Publish{"Doc", one_page()}}, {}, std::nullopt);
    auto* published = made.reply.get_if<Reply::Published>();
    if (!published) {
        ADD_FAILURE() << "the file wasn't published";
        return {};
    }
    store::StoreAccess::files(s).at(published->file.id).meta.library = store::LibraryMeta{"lib", "Lib", 1};
    return {published->file.id, published->edit.token};
}

// The hub over the store `s` with workers of the test's (`Workers`, which it holds as `held`), whose
// answers come back on the hub's own channel.
template <class Workers>
struct HubOver {
    hub::EventSender keep_open;  // the hub's workers answer through its channel
    hub::EventReceiver answers;
    Workers* held = nullptr;
    std::unique_ptr<hub::Hub> h;

    explicit HubOver(store::Store s) {
        auto hub_store = hub_store_of(std::move(s), true);
        EXPECT_TRUE(hub_store.ok());
        auto [tx, rx] = unbounded_channel<hub::Event>();
        keep_open = std::move(tx);
        answers = std::move(rx);
        auto workers = std::make_unique<Workers>();
        held = workers.get();
        h = std::make_unique<hub::Hub>(std::move(hub_store).value(), net::SharedCounter{}, answers,
                                       std::move(workers));
    }
    // The answers the workers have sent, each taken in a round of its own.
    void take_answers() {
        for (int i = 0; i < 100; ++i) {
            auto answer = answers.try_recv();
            if (!answer.ok()) break;
            (void)h->handle(std::move(answer).value());
            h->end_round();
        }
    }
};

}  // namespace corvanta::server::hub_store_fixture
