// A writer killed with SIGKILL at random moments: after each kill the file reopens holding every batch
// whose sync had returned. The writer is a forked child that appends, flushes and compacts through the
// store and reports each synced sequence number over a pipe. Set CORVANTA_SOAK_CYCLES for a longer run.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <random>
#include <thread>

#include "corvanta/document/records/json/node_kind_codec.hpp"
#include "files_test_util.hpp"

namespace corvanta::store {
namespace {

using namespace testing;

// The writer: opens the file, joins a client and keeps sending batches; after each flush it reports
// the session's sequence number. Never returns.
[[noreturn]] void writer(const stdfs::path& dir, int out) {
    Settings settings;
    settings.compact_after = 40;  // compactions happen during the run as well
    auto opened = Store::open(dir, settings);
    if (!std::holds_alternative<Store>(opened)) _exit(2);
    Store& store = std::get<Store>(opened);
    auto session = store.open_file("f");
    if (!session.ok()) _exit(3);
    doc::ClientMessage::Join j;
    j.protocol = doc::PROTOCOL;
    j.name = "w";
    j.color = "#000000";
    j.client = "app/1";
    auto joined = session->join(j, doc::Access::Edit);
    if (joined.refused()) _exit(4);
    const doc::ClientId c = joined.joined().client;
    store.log_changes("f", *session);
    const doc::NodeId page = session->document().pages().front();
    for (std::uint32_t n = 1;; ++n) {
        const int batches = 1 + static_cast<int>(n % 3);
        for (int b = 0; b < batches; ++b, ++n) {
            std::vector<doc::Change> changes{doc::Change::CreateNode{doc::make_node_id(c, n),
                                                                     kind_json(doc::NodeKind::Frame),
                                                                     page,
                                                                     "a0" + std::to_string(n) + "V",
                                                                     {}}};
            session->handle_message(c, doc::ClientMessage::Changes{session->seq(), n, std::move(changes)});
            store.log_changes("f", *session);
        }
        if (!store.flush_logs().empty()) _exit(5);
        const std::uint64_t seq = session->seq();
        if (::write(out, &seq, sizeof seq) != sizeof seq) _exit(6);
    }
}

// Reads one report within `ms` milliseconds.
bool read_report(int fd, std::uint64_t& seq, int ms) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) return false;
    return ::read(fd, &seq, sizeof seq) == static_cast<ssize_t>(sizeof seq);
}

TEST(JournalDurability, KilledWriterKeepsEverySyncedBatch) {
    int cycles = 20;
    if (const char* env = std::getenv("CORVANTA_SOAK_CYCLES")) cycles = std::max(1, std::atoi(env));
    TempDir tmp;
    make_folder(tmp.path(), "f", new_session());
    std::mt19937 rng(std::random_device{}());
    std::uint64_t acked = 0;
    std::uint64_t kills_mid_run = 0;
    for (int cycle = 0; cycle < cycles; ++cycle) {
        SCOPED_TRACE(cycle);
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(fds[0]);
            writer(tmp.path(), fds[1]);
        }
        ::close(fds[1]);
        // Let it run for a random number of reports, then a random few hundred microseconds more.
        const int reports = static_cast<int>(rng() % 40);
        std::uint64_t seq = 0;
        for (int i = 0; i < reports && read_report(fds[0], seq, 10000); ++i)
            acked = std::max(acked, seq);
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % 800));
        ::kill(pid, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) ++kills_mid_run;
        ASSERT_TRUE(WIFSIGNALED(status)) << "the writer ended by itself with " << WEXITSTATUS(status);
        // Reports still in the pipe were sent after their sync returned: they count too.
        while (read_report(fds[0], seq, 0))
            acked = std::max(acked, seq);
        ::close(fds[0]);

        Store store = open_store(tmp.path());
        auto session = store.open_file("f");
        ASSERT_TRUE(session.ok()) << (store.notices().empty() ? "" : store.notices().back());
        ASSERT_GE(session->seq(), acked);
        // Every batch is a frame of its own: the document holds at least as many frames as acknowledged.
        std::uint64_t frames = 0;
        for (const doc::Change& ch : state_of(*session)) {
            if (const auto* cr = std::get_if<doc::Change::CreateNode>(&ch.v)) {
                if (cr->kind == kind_json(doc::NodeKind::Frame)) ++frames;
            }
        }
        EXPECT_EQ(frames, session->seq());
    }
    EXPECT_EQ(kills_mid_run, static_cast<std::uint64_t>(cycles));
    std::printf("durability: %d kills, %llu batches acknowledged and found again\n", cycles,
                static_cast<unsigned long long>(acked));
}

}  // namespace
}  // namespace corvanta::store
