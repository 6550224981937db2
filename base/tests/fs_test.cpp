/*
 * Checks reading files under a size cap, replacing files through a temporary sibling and a rename,
 * folder syncing and ownership of file descriptors. The file tests work on real files in a fresh
 * folder made before each test and removed after it. Failures come back as results: reads give a
 * text naming just the last path part, writes and syncs an errno code.
 */
#include "corvanta/base/fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

namespace corvanta::fs {
namespace {

namespace stdfs = std::filesystem;

class FsTest : public testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X's, so this must be a writable array.
        char tmpl[] = "/tmp/corvanta-fs-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        std::error_code ec;
        // Owner rights are restored first, or a test that took them away could block the removal.
        // The error_code overloads report failures without throwing.
        stdfs::permissions(dir_, stdfs::perms::owner_all, ec);
        stdfs::remove_all(dir_, ec);
    }
    void put(const stdfs::path& p, const std::string& content) {
        // The temporary stream closes at the end of the statement, so the content can be read
        // right after.
        std::ofstream(p, std::ios::binary) << content;
    }
    std::string get(const stdfs::path& p) {
        std::ifstream in(p, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    static unsigned mode_of(const stdfs::path& p) {
        struct stat st {};
        EXPECT_EQ(::stat(p.c_str(), &st), 0);
        // Drops the file type bits and keeps the permission, setuid, setgid and sticky bits.
        return st.st_mode & 07777;
    }
    stdfs::path dir_;
};

TEST_F(FsTest, ReadCappedAcceptsUpToTheCapAndRefusesBeyond) {
    put(dir_ / "meta.json", std::string(100, 'x'));
    auto at_cap = read_capped(dir_ / "meta.json", 100);
    ASSERT_TRUE(at_cap.ok()) << at_cap.error();
    EXPECT_EQ(at_cap->size(), 100u);
    auto over = read_capped(dir_ / "meta.json", 99);
    ASSERT_FALSE(over.ok());
    EXPECT_EQ(over.error(), "meta.json is 100 bytes, over the 99-byte cap");

    put(dir_ / "empty", "");
    auto empty = read_capped(dir_ / "empty", 0);
    ASSERT_TRUE(empty.ok());
    EXPECT_TRUE(empty->empty());
}

TEST_F(FsTest, ReadCappedNamesOnlyTheFile) {
    auto missing = read_capped(dir_ / "files" / "abc" / "meta.json", 10);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), "can't open meta.json: No such file or directory");
    auto folder = read_capped(dir_, 1 << 20);
    ASSERT_FALSE(folder.ok());
    // A folder can be opened but not read, hence the different wording. Finding the text at
    // position 0 tests for a prefix and leaves the system's error text open.
    EXPECT_EQ(folder.error().rfind("can't read " + dir_.filename().string() + ": ", 0), 0u) << folder.error();
    // Invalid UTF-8 in the name is replaced in the message.
    auto odd = read_capped(dir_ / "bad\xFFname", 10);
    ASSERT_FALSE(odd.ok());
    EXPECT_EQ(odd.error(), "can't open bad\xEF\xBF\xBDname: No such file or directory");
}

TEST_F(FsTest, ReadCappedNeverReadsPastTheCapOfAnEndlessFile) {
    // A character device reports size 0 but never ends.
    auto r = read_capped("/dev/zero", 70000);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->size(), 70000u);
}

TEST_F(FsTest, TmpPathIsASibling) {
    EXPECT_EQ(tmp_path("data/server.key"), stdfs::path("data/server.key.tmp"));
    EXPECT_EQ(tmp_path("meta.json"), stdfs::path("meta.json.tmp"));
}

TEST_F(FsTest, WriteAtomicReplacesTheFile) {
    const auto path = dir_ / "links.json";
    // Longer than the new content, so overwriting in place without truncation would leave a
    // visible tail.
    put(path, "old content that is longer");
    ASSERT_TRUE(write_atomic(path, std::string_view("new"), false).ok());
    EXPECT_EQ(get(path), "new");
    EXPECT_FALSE(stdfs::exists(tmp_path(path)));
    // umask can be read only by setting it, so it is set to 0 and put back at once.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    ASSERT_TRUE(write_atomic(dir_ / "fresh.json", std::string_view("{}"), false).ok());
    // With a mask of 022 this expects 0644.
    EXPECT_EQ(mode_of(dir_ / "fresh.json"), 0666u & ~mask);
    ASSERT_TRUE(write_atomic(dir_ / "empty", std::string_view(), false, DirSync::Required).ok());
    EXPECT_EQ(get(dir_ / "empty"), "");
}

TEST_F(FsTest, PrivateWriteIs0600EvenOverALooserLeftoverTemporary) {
    const auto path = dir_ / "server.key";
    put(tmp_path(path), "stale");
    ASSERT_EQ(::chmod(tmp_path(path).c_str(), 0644), 0);
    ASSERT_TRUE(write_atomic(path, std::string_view("key"), true).ok());
    EXPECT_EQ(mode_of(path), 0600u);
    EXPECT_EQ(get(path), "key");
}

TEST_F(FsTest, WriteAtomicDoesNotFollowALeftoverSymlink) {
    const auto path = dir_ / "server.key";
    put(dir_ / "elsewhere", "precious");
    stdfs::create_symlink(dir_ / "elsewhere", tmp_path(path));
    auto r = write_atomic(path, std::string_view("key"), true);
    ASSERT_FALSE(r.ok());
    // ELOOP means the open refused the symlink; following it would have put the key into
    // elsewhere.
    EXPECT_EQ(r.error().code, ELOOP);
    EXPECT_EQ(get(dir_ / "elsewhere"), "precious");
}

TEST_F(FsTest, FailedRenameKeepsTheOldFileAndReportsTheError) {
    // The target is a non-empty folder: the rename fails after the temporary is written.
    const auto path = dir_ / "target";
    stdfs::create_directories(path / "inside");
    auto r = write_atomic(path, std::string_view("data"), false);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().code, 0);
    EXPECT_FALSE(r.error().text.empty());
    EXPECT_TRUE(stdfs::is_directory(path));
    // After a failed rename the temporary is left in place with the new data.
    EXPECT_EQ(get(tmp_path(path)), "data");
}

TEST_F(FsTest, WriteAtomicFailsInAMissingFolder) {
    auto r = write_atomic(dir_ / "nope" / "meta.json", std::string_view("x"), false);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code, ENOENT);
    EXPECT_EQ(r.error().text, "No such file or directory");
}

TEST_F(FsTest, SyncDirReportsFailures) {
    EXPECT_TRUE(sync_dir(dir_).ok());
    EXPECT_EQ(sync_dir(dir_ / "missing").error().code, ENOENT);
}

TEST(UniqueFd, ClosesAndReleases) {
    int raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(raw, 0);
    {
        UniqueFd fd(raw);
        UniqueFd moved = std::move(fd);
        EXPECT_FALSE(fd.valid());
        EXPECT_EQ(moved.get(), raw);
    }
    // fcntl fails on a closed descriptor. The check holds because nothing here has reused the
    // number since.
    EXPECT_EQ(::fcntl(raw, F_GETFD), -1);  // closed
    raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    UniqueFd fd(raw);
    // release gives up ownership, so the destructor won't close raw and the test has to.
    EXPECT_EQ(fd.release(), raw);
    EXPECT_NE(::fcntl(raw, F_GETFD), -1);  // still open
    ::close(raw);
}

}  // namespace
}  // namespace corvanta::fs
