// Files read for their first join away from the hub thread: the joins of the file wait in order while
// other rooms go on, every joiner sees what it would have seen had the file opened at once, a refusal
// reaches the first joiner only, and management and a stop let the waiting joins in first.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "corvanta/store/store.hpp"
#include "hub_test_util.hpp"

namespace corvanta::live::hub::testing {
namespace {

// The files being read, each until the test ends its reading.
struct Readings {
    std::map<std::string, std::function<void()>> running;  // file -> the store's "done"
    std::optional<std::string> refuse_next;                // the answer of the next reading taken
};

// A fake store whose files are read on the test's say-so.
class ReadingStore : public FakeStore {
  public:
    ReadingStore(std::shared_ptr<FakeDisk> disk, std::shared_ptr<Readings> readings)
        : FakeStore(disk), disk_(std::move(disk)), readings_(std::move(readings)) {}
    Result<std::optional<doc::Session>, std::string> start_open(std::string_view file,
                                                                std::function<void()> done) override {
        disk_->calls.push_back("start_open");
        readings_->running[std::string(file)] = std::move(done);
        return std::optional<doc::Session>{};
    }
    Result<std::optional<doc::Session>, std::string> take_opened(std::string_view file) override {
        disk_->calls.push_back("take_opened");
        if (auto refusal = std::exchange(readings_->refuse_next, std::nullopt)) return Err{*refusal};
        auto session = open_file(file);
        return std::optional<doc::Session>{std::move(session).value()};
    }

  private:
    std::shared_ptr<FakeDisk> disk_;
    std::shared_ptr<Readings> readings_;
};

// A hub over the store above (`reading`) or one opening files at once.
struct OpeningHub : HubFixture {
    std::shared_ptr<Readings> readings = std::make_shared<Readings>();
    bool reading;
    explicit OpeningHub(bool read_away) : reading(read_away) {
        if (reading) hub.store = std::make_unique<ReadingStore>(disk, readings);
    }
    // Ends the reading of `file`; its answer comes in a round of its own.
    void end_reading(const std::string& file) {
        auto it = readings->running.find(file);
        ASSERT_NE(it, readings->running.end());
        auto done = std::move(it->second);
        readings->running.erase(it);
        done();
        auto event = hub.channel.try_recv();
        ASSERT_TRUE(event.ok());
        ASSERT_TRUE(event->is<Event::FileRead>());
        round(std::move(event).value());
    }
    // Ends every reading (nothing when files open at once).
    void end_readings() {
        for (int i = 0; i < 10 && !readings->running.empty(); ++i)
            end_reading(readings->running.begin()->first);
    }
};

// What a connection was sent, by kind: the messages' kinds in order and its close.
std::vector<std::string> shape(const std::vector<Sent>& sent) {
    std::vector<std::string> out;
    for (const auto& s : sent) {
        if (s.message) out.push_back("message " + std::to_string(s.message->index()));
        if (s.close) out.push_back("close " + std::to_string(s.close->first) + " " + s.close->second);
    }
    return out;
}

TEST(HubOpening, JoinsWaitInOrderWhileOtherRoomsGoOnAndSeeWhatTheyWouldHave) {
    std::map<std::string, std::vector<std::string>> seen[2];
    for (bool reading : {false, true}) {
        SCOPED_TRACE(reading ? "read away" : "opened at once");
        OpeningHub f(reading);
        FakeConn& ann = f.conn(net::IpAddr::v4(192, 0, 2, 1));
        f.round(ann.hello(join_hello("f2", "edit-token", "Ann")));
        f.end_readings();
        ASSERT_TRUE(ann.admitted());
        ann.take();

        // Joins of f1 (one of them gone at once) around an edit in f2, in one round.
        FakeConn& bob = f.conn(net::IpAddr::v4(192, 0, 2, 2));
        FakeConn& cy = f.conn(net::IpAddr::v4(192, 0, 2, 3));
        FakeConn& dan = f.conn(net::IpAddr::v4(192, 0, 2, 4));
        f.round(bob.hello(join_hello("f1", "edit-token", "Bob")),
                dan.hello(join_hello("f1", "edit-token", "Dan")),
                ann.message(changes(f.hub.rooms.at("f2").session.seq(), 1, "edited")), dan.left(),
                cy.hello(join_hello("f1", "view-token", "Cy")));
        if (reading) {
            // The edit in the other room went out; the joiners wait for the file.
            EXPECT_FALSE(ann.take().empty());
            EXPECT_FALSE(f.hub.rooms.contains("f1"));
            EXPECT_TRUE(bob.take().empty());
            // A presence of a joiner still waiting waits with it.
            f.round(bob.message(CM{doc::Presence{}}));
            f.end_readings();
        } else {
            ann.take();
            f.round(bob.message(CM{doc::Presence{}}));
        }
        EXPECT_TRUE(bob.admitted());
        EXPECT_TRUE(cy.admitted());
        EXPECT_FALSE(f.hub.clients.contains(dan.id));
        EXPECT_EQ(f.hub.rooms.at("f1").session.clients().size(), 2u);
        seen[reading]["bob"] = shape(bob.take());
        seen[reading]["cy"] = shape(cy.take());
        seen[reading]["dan"] = shape(dan.take());
        EXPECT_EQ(f.disk->files.at("f1").opens, 1);
    }
    EXPECT_EQ(seen[1], seen[0]);
    EXPECT_FALSE(seen[1]["bob"].empty());
}

TEST(HubOpening, ARefusedReadingRefusesTheFirstJoinAndTheNextTriesAgain) {
    // The store's refusal reaches the joiner whole, whichever it is: the file's damage or the disk's lack
    // of room.
    for (const std::string_view refusal :
         {corvanta::store::text::kCantOpen, corvanta::store::text::kDiskFull}) {
        SCOPED_TRACE(refusal);
        OpeningHub f(true);
        FakeConn& bob = f.conn(net::IpAddr::v4(192, 0, 2, 2));
        FakeConn& cy = f.conn(net::IpAddr::v4(192, 0, 2, 3));
        f.round(bob.hello(join_hello("f1", "edit-token", "Bob")),
                cy.hello(join_hello("f1", "edit-token", "Cy")));
        f.readings->refuse_next = std::string(refusal);
        f.end_reading("f1");
        auto sent = bob.take();
        EXPECT_FALSE(bob.admitted());
        ASSERT_NE(find<SM::Refused>(sent), nullptr);
        EXPECT_EQ(find<SM::Refused>(sent)->reason, refusal);
        EXPECT_EQ(close_of(sent), std::make_pair(kClosePolicy, std::string(refusal)));
        // The next join asked for the file again.
        EXPECT_TRUE(cy.take().empty());
        f.end_reading("f1");
        EXPECT_TRUE(cy.admitted());
        EXPECT_NE(find<SM::Welcome>(cy.take()), nullptr);
        std::vector<std::string> reads;
        for (const auto& c : f.disk->calls)
            if (c == "start_open" || c == "take_opened") reads.push_back(c);
        EXPECT_EQ(reads,
                  (std::vector<std::string>{"start_open", "take_opened", "start_open", "take_opened"}));
    }
}

TEST(HubOpening, ManagementWaitsForTheReadingAndAStopLetsTheWaitingJoinsInFirst) {
    // A removal of the file being read waits for the reading, while the hub goes on; then the joiner is
    // let in and closed with the room, as if the file had opened at once.
    std::vector<std::string> seen[2];
    for (bool reading : {false, true}) {
        SCOPED_TRACE(reading ? "read away" : "opened at once");
        OpeningHub f(reading);
        FakeConn& admin = f.conn(net::IpAddr::v4(203, 0, 113, 1));
        f.round(admin.hello(CM{CM::ManageHello{2, "right-key", "cli/1"}}));
        admin.take();
        FakeConn& bob = f.conn(net::IpAddr::v4(192, 0, 2, 2));
        f.disk->next_outcome = {doc::ManageReply{doc::ManageReply::Done{}}, {}, std::string("f1"), {}};
        f.round(bob.hello(join_hello("f1", "edit-token", "Bob")),
                admin.message(CM{CM::Manage{doc::ManageRequest{doc::ManageRequest::RemoveFile{"f1"}}}}));
        if (reading) {
            EXPECT_FALSE(bob.admitted());
            EXPECT_TRUE(admin.take().empty());
            EXPECT_EQ(f.hub.lines.held.size(), 1u);
            f.end_reading("f1");
        }
        EXPECT_TRUE(bob.admitted());
        const auto sent = bob.take();
        seen[reading] = shape(sent);
        EXPECT_EQ(close_of(sent)->second, std::string(text::kFileRemoved));
        EXPECT_FALSE(f.hub.rooms.contains("f1"));
        EXPECT_EQ(admin.take().size(), 1u);
        EXPECT_TRUE(lines_idle(f.hub));
    }
    EXPECT_EQ(seen[1], seen[0]);
    // A stop: the waiting joiner is let in and closed like everyone else (a welcome still to be built when
    // the stop comes is dropped with it, as every such welcome); its file is saved.
    for (bool reading : {false, true}) {
        SCOPED_TRACE(reading ? "stop, read away" : "stop, opened at once");
        OpeningHub f(reading);
        FakeConn& bob = f.conn(net::IpAddr::v4(192, 0, 2, 2));
        f.round(bob.hello(join_hello("f1", "edit-token", "Bob")));
        EXPECT_FALSE(handle(f.hub, Event{Event::Stop{}}));
        EXPECT_TRUE(bob.admitted());
        const auto sent = bob.take();
        EXPECT_EQ(find<SM::Welcome>(sent) != nullptr, !reading);
        EXPECT_EQ(close_of(sent)->first, kCloseRestart);
        EXPECT_EQ(f.disk->saves, 1);
        EXPECT_EQ(f.disk->saved, std::vector<std::string>{"f1"});
    }
}

// An address blocked by a request whose files are still being written: a hello from it that came through
// the gate before the block was kept and waits meanwhile (for its file's reading, for its room's batch,
// for that write) is refused once the block is in, as the address's connections are closed then.
TEST(HubOpening, AHelloFromAnAddressBlockedWhileItWaitedIsRefused) {
    enum class Waits { Reading, Room, Write };
    for (const Waits waits : {Waits::Reading, Waits::Room, Waits::Write}) {
        SCOPED_TRACE(waits == Waits::Reading ? "waits for the file's reading"
                     : waits == Waits::Room  ? "waits for its room"
                                             : "waits for the write");
        OpeningHub f(waits == Waits::Reading);
        f.workers.hold(Lane::Publish);
        const net::IpAddr blocked = net::IpAddr::v4(198, 51, 100, 7);
        // The address is blocked once the block's file is written; live sessions learn of it once the hub
        // has taken the write in.
        f.disk->keyed = [d = f.disk.get(), blocked](const doc::ManageRequest&) {
            auto pending = std::make_shared<store::PendingWrite>();
            pending->write = [d, blocked]() -> Result<void, std::string> {
                d->blocked.insert(blocked);
                return {};
            };
            pending->commit = [](Result<void, std::string> written) { return written; };
            return store::answer_once_written(
                std::move(pending),
                ManageOutcome{doc::ManageReply{doc::ManageReply::Done{}}, {}, {}, blocked});
        };
        FakeConn& admin = f.conn(net::IpAddr::v4(203, 0, 113, 1));
        f.round(admin.hello(CM{CM::ManageHello{doc::PROTOCOL, "right-key", "cli/1"}}));
        admin.take();
        FakeConn* ann = nullptr;
        if (waits == Waits::Room) {
            ann = &f.member("f1");
            f.end_readings();
        }
        f.round(
            admin.message(CM{CM::Manage{doc::ManageRequest{doc::ManageRequest::BlockIp{"198.51.100.7"}}}}));
        ASSERT_EQ(writing(f.hub), std::make_optional(admin.id));
        if (ann) {
            // A batch waiting for its file's compaction holds the room back.
            f.disk->compact_at_next_check = true;
            f.round(ann->message(changes(f.hub.rooms.at("f1").session.seq(), 1, "A")));
            ASSERT_TRUE(room_busy(f.hub, "f1"));
        }
        FakeConn& x = f.conn(blocked);
        f.round(x.hello(waits == Waits::Write ? CM{CM::TeamHello{doc::PROTOCOL, "app/1", "f1"}}
                                              : CM{join_hello("f1", "edit-token", "Xi")}));
        EXPECT_TRUE(x.take().empty());

        Event written = f.run_held(Lane::Publish);
        ASSERT_TRUE(written.is<Event::PublishWritten>());
        f.round(std::move(written));
        EXPECT_TRUE(f.disk->blocked.contains(blocked));
        if (waits == Waits::Reading) f.end_reading("f1");
        if (waits == Waits::Room) {
            f.disk->compacting = false;
            f.round();
            EXPECT_FALSE(room_busy(f.hub, "f1"));
        }
        const auto sent = x.take();
        EXPECT_FALSE(x.admitted());
        EXPECT_FALSE(f.hub.clients.contains(x.id));
        EXPECT_EQ(find<SM::Welcome>(sent), nullptr);
        EXPECT_EQ(find<SM::Invite>(sent), nullptr);
        EXPECT_EQ(close_of(sent),
                  std::make_optional(std::make_pair(kClosePolicy, std::string(text::kAddressBlocked))));
        // Nobody is left in the file but whoever was in it before; a file read for nobody but the refused
        // join is closed again.
        if (waits == Waits::Reading) {
            EXPECT_FALSE(f.hub.rooms.contains("f1"));
        }
        if (auto room = f.hub.rooms.find("f1"); room != f.hub.rooms.end()) {
            EXPECT_EQ(room->second.session.clients().size(), ann ? 1u : 0u);
        }
    }
}

}  // namespace
}  // namespace corvanta::live::hub::testing
