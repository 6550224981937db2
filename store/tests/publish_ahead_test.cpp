// A publish prepared ahead on another thread: the store answers exactly as it does when it makes the
// preparation itself, and takes the preparation handed with the request.
#include <algorithm>
#include <functional>
#include <ostream>
#include <thread>

#include "corvanta/store/disk_format.hpp"
#include "publish_fixture.hpp"

namespace publish_test {
namespace {

// What a client and the data directory show of one publish: the refusal, or the file's name, its owner
// token's presence, what its folder holds and its snapshot (but for the session's random id).
struct Seen {
    std::string error;
    std::string name;
    bool owner = false;
    std::vector<std::string> folder;
    std::optional<doc::Snapshot> snapshot;
    bool operator==(const Seen&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Seen& s) {
    out << "{error=\"" << s.error << "\" name=\"" << s.name << "\" owner=" << s.owner << " files=";
    for (const auto& f : s.folder)
        out << f << " ";
    return out << "snapshot=" << s.snapshot.has_value() << "}";
}

struct Case {
    std::string label;
    std::vector<doc::Change> changes;
    std::function<void(store::Settings&)> settings;
    bool refuse_quota = false;
    bool public_publish = false;
    std::string error;   // expected; empty for a publish that is made
    bool keyed = false;  // by a session with the key, in a store that takes files only with it
};

class PublishAheadTest : public StoreTest {
  protected:
    // Publishes `c` in a store of its own, with the preparation made on another thread first when `ahead`.
    Seen publish(const Case& c, bool ahead) {
        settings_ = store::Settings{};
        settings_.min_free_bytes = 0;
        // Else the store has no preparation to make ahead for owner sessions.
        settings_.open_publish = !c.keyed;
        if (c.settings) c.settings(settings_);
        stdfs::remove_all(dir_);
        store::Store& s = open();
        std::optional<store::PreparedPublish> prepared;
        const std::string name = "  Plan ";
        if (ahead) {
            std::thread worker(
                [&, prepare = s.publish_preparer(c.keyed)] { prepared = prepare(name, c.changes); });
            worker.join();
        }
        store::QuotaCheck quota = nullptr;
        if (c.refuse_quota) quota = [](uint64_t) { return std::optional<std::string>("over quota"); };
        auto r = c.public_publish ? s.publish_public(name, c.changes, ip("10.0.0.1"), std::move(prepared))
                                  : s.publish(name, c.changes, std::nullopt, quota, std::move(prepared));
        Seen seen;
        if (!r.ok()) {
            seen.error = r.error();
        } else {
            seen.name = r->info.name;
            seen.owner = r->owner.has_value();
            const stdfs::path folder = dir_ / "files" / r->info.id;
            for (const auto& e : stdfs::directory_iterator(folder)) {
                const std::string file = e.path().filename().string();
                seen.folder.push_back(file == "snapshot.bin" ? file
                                                             : file + ":" + std::to_string(e.file_size()));
            }
            std::sort(seen.folder.begin(), seen.folder.end());
            const std::string bytes = read_file(folder / "snapshot.bin");
            EXPECT_EQ(r->info.bytes, bytes.size() + 13) << c.label;
            auto snapshot = store::disk::read_snapshot(
                corvanta::ByteSpan(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
            if (snapshot.ok()) {
                seen.snapshot = std::move(snapshot->snapshot);
                seen.snapshot->session_id = 0;
            } else {
                ADD_FAILURE() << c.label << ": " << snapshot.error();
            }
        }
        return seen;
    }
};

TEST_F(PublishAheadTest, a_preparation_made_ahead_gives_the_same_answer_and_files) {
    const std::vector<Case> cases = {
        {"valid", one_page_document(), nullptr, false, false, ""},
        {"public", one_page_document(), nullptr, false, true, ""},
        {"unreadable", {}, nullptr, false, false, "the file couldn't be read: "},
        {"too many layers", one_page_document(), [](store::Settings& s) { s.session.max_layers = 0; }, false,
         false, "the file has more than 0 layers"},
        {"too large", one_page_document(), [](store::Settings& s) { s.max_file_bytes = 10; }, false, false,
         "the file is 0 MiB; this server keeps files up to 0 MiB"},
        {"quota", one_page_document(), nullptr, true, false, "over quota"},
        {"max files", one_page_document(), [](store::Settings& s) { s.max_files = 0; }, false, false,
         "the server keeps at most 0 files"},
        {"keyed", one_page_document(), nullptr, false, false, "", true},
        {"keyed, unreadable", {}, nullptr, false, false, "the file couldn't be read: ", true},
        {"keyed, too many layers", one_page_document(), [](store::Settings& s) { s.session.max_layers = 0; },
         false, false, "the file has more than 0 layers", true},
        {"keyed, max files", one_page_document(), [](store::Settings& s) { s.max_files = 0; }, false, false,
         "the server keeps at most 0 files", true},
    };
    for (const Case& c : cases) {
        const Seen inline_made = publish(c, false);
        const Seen ahead = publish(c, true);
        EXPECT_EQ(ahead, inline_made) << c.label;
        EXPECT_EQ(inline_made.error.substr(0, c.error.size()), c.error) << c.label;
        EXPECT_EQ(inline_made.error.empty(), c.error.empty()) << c.label;
        if (c.error.empty()) {
            EXPECT_EQ(inline_made.name, "Plan") << c.label;
            EXPECT_EQ(inline_made.owner, c.public_publish) << c.label;
            EXPECT_EQ(inline_made.folder.size(), 4u) << c.label;
        }
    }
}

TEST_F(PublishAheadTest, a_publish_takes_the_preparation_handed_with_it) {
    // A store that takes files only with its key refuses an owner session's publish before reading it;
    // a session with the key has its publish prepared either way.
    EXPECT_FALSE(open().publish_preparer(false));
    EXPECT_TRUE(open().publish_preparer(true));
    settings_.open_publish = true;
    store::Store& s = open();
    EXPECT_TRUE(s.publish_preparer(false));
    EXPECT_TRUE(s.publish_preparer(true));
    const std::vector<doc::Change> changes = one_page_document();

    // A preparation the store couldn't have made itself shows whether it was taken.
    auto marked = [&](std::string name) {
        store::PreparedPublish p = store::prepare_publish("", changes, settings_.session);
        p.name = std::move(name);
        return p;
    };
    auto taken = s.publish("Plan", changes, std::nullopt, nullptr, marked("Ahead"));
    ASSERT_TRUE(taken.ok()) << taken.error();
    EXPECT_EQ(taken->info.name, "Ahead");
    // Without one, the store makes its own.
    auto made = s.publish("Plan", changes, std::nullopt, nullptr);
    ASSERT_TRUE(made.ok()) << made.error();
    EXPECT_EQ(made->info.name, "Plan");

    // Made under a lower limit of layers, it stopped at the count: the store makes the rest itself.
    doc::SessionLimits low;
    low.max_layers = 0;
    store::PreparedPublish stopped = store::prepare_publish("Plan", changes, low);
    ASSERT_FALSE(stopped.snapshot);
    auto rest = s.publish("Plan", changes, std::nullopt, nullptr, std::move(stopped));
    ASSERT_TRUE(rest.ok()) << rest.error();
    EXPECT_EQ(rest->info.name, "Plan");
}

}  // namespace
}  // namespace publish_test
