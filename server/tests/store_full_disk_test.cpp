// The hub with the server's own store on a disk that fills up: a change of the round a room emptied in,
// whose log failed, is found when the file opens again.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "hub_store_fixture.hpp"

namespace corvanta::server {
namespace {

using namespace hub_store_fixture;

// The store's system calls on a disk that can fill up: while full, every write to a file's log or to
// its new snapshot fails with ENOSPC.
class FillingOps : public store::disk::FileOps {
  public:
    std::atomic<bool> full{false};
    std::atomic<int> refused_snapshots{0};
    std::atomic<int> synced_logs{0};

    int open(const stdfs::path& file, int flags, mode_t mode) override {
        const int fd = FileOps::open(file, flags, mode);
        const std::lock_guard lock(mutex_);
        if (fd >= 0) files_[fd] = file.string();
        return fd;
    }
    ssize_t write(int fd, const void* data, std::size_t len) override {
        if (full.load()) {
            std::string file;
            {
                const std::lock_guard lock(mutex_);
                if (auto it = files_.find(fd); it != files_.end()) file = it->second;
            }
            if (file.ends_with("/log.bin") || file.find("/snapshot.bin") != std::string::npos) {
                if (file.find("/snapshot.bin") != std::string::npos) ++refused_snapshots;
                errno = ENOSPC;
                return -1;
            }
        }
        return FileOps::write(fd, data, len);
    }
    int fdatasync(int fd) override {
        const int rc = FileOps::fdatasync(fd);
        if (rc == 0) ++synced_logs;
        return rc;
    }

  private:
    std::mutex mutex_;
    std::map<int, std::string> files_;
};

TEST(StoreSyncs, AChangeOfTheRoundARoomEmptiedInWhoseLogFailedIsFoundWhenTheFileOpensAgain) {
    // The disk is full: the last member sends a change and leaves in the same round, the round's log
    // fails and so does the save after it. The hub is told of the failure like any other (nothing of
    // that round counts as kept) and goes on; the session stays in memory and the next join, once the
    // disk has room, finds the change, written out before the file is used.
    TempDir dir;
    auto ops = std::make_shared<FillingOps>();
    store::Store s = open_store(dir.path, ops);
    auto made = s.manage(net::IpAddr::v4(10, 0, 0, 1), MR{MR::Publish{"Doc", one_page()}}, {}, std::nullopt);
    auto* published = made.reply.get_if<Reply::Published>();
    ASSERT_NE(published, nullptr);
    const std::string file = published->file.id;
    const std::string token = published->edit.token;

    auto held = hub_store_of(std::move(s), true);
    ASSERT_TRUE(held.ok());
    auto [answers_tx, answers_rx] = unbounded_channel<hub::Event>();
    hub::Hub h(std::move(held).value(), net::SharedCounter{}, answers_rx);
    // Rounds of the hub's own answers (its flushes' ends, the store's background jobs) for `d` at most,
    // or until `until` holds.
    auto settle = [&](std::chrono::milliseconds d, const std::function<bool()>& until) {
        const auto deadline = std::chrono::steady_clock::now() + d;
        for (int i = 0; i < 1000 && std::chrono::steady_clock::now() < deadline; ++i) {
            if (until && until()) return;
            auto answer = answers_rx.recv_for(std::chrono::milliseconds(20));
            if (!answer.ok()) continue;
            (void)h.handle(std::move(answer).value());
            h.end_round();
        }
    };
    auto welcome_of = [&](Conn& c, std::string name) -> std::optional<SM::Welcome> {
        CM::Join join;
        join.protocol = doc::PROTOCOL;
        join.file = file;
        join.token = token;
        join.name = std::move(name);
        join.client = "test";
        (void)h.handle(c.hello(CM{join}));
        h.end_round();
        std::optional<SM::Welcome> welcome;
        settle(std::chrono::seconds(20), [&] {
            for (SM& m : c.received())
                if (auto* w = m.get_if<SM::Welcome>()) welcome = std::move(*w);
            return welcome.has_value();
        });
        return welcome;
    };

    Conn ann(1);
    const auto first = welcome_of(ann, "Ann");
    ASSERT_TRUE(first.has_value());
    // The join's round synced before the disk fills.
    settle(std::chrono::seconds(20), [&] { return ops->synced_logs.load() > 0; });
    ASSERT_GT(ops->synced_logs.load(), 0);
    (void)ann.received();

    ops->full = true;
    (void)h.handle(ann.message(
        CM{CM::Changes{first->seq, 1, {doc::Change::SetProp{1, doc::NodeProp::Name, json::Value("Kept")}}}}));
    (void)h.handle(hub::Event{hub::Event::Left{ann.id}});
    h.end_round();
    // The round's flush fails, then the save after it.
    settle(std::chrono::seconds(20), [&] { return ops->refused_snapshots.load() > 0; });
    ASSERT_GT(ops->refused_snapshots.load(), 0) << "no save was tried";
    ops->full = false;

    Conn bo(2);
    const auto second = welcome_of(bo, "Bo");
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->seq, first->seq + 1) << "the change of the round the room emptied in was lost";
    h.stop();
}

}  // namespace
}  // namespace corvanta::server
