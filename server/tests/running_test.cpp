/*
 * Checks the server.json record that tells where a running server listens and under which process
 * id: its exact text, a write read back, the JSON shapes the reader accepts, and its error texts.
 * The error cases plant their own bytes, so the reader is tested apart from the writer.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "corvanta/server/cli/running.hpp"

namespace corvanta::server {
namespace {

// Gives each test an empty data folder, named after the process id so that test processes running
// at once don't share it. It is also removed before use, as a run that was killed leaves its
// folder behind.
class RunningRecord : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() / ("cv-running-" + std::to_string(::getpid()));
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    // Binary mode keeps the bytes as given, and the temporary stream closes at the end of the
    // statement, so the text is on file before a read.
    void put(std::string_view text) { std::ofstream(dir_ / "server.json", std::ios::binary) << text; }
    std::string data() const { return dir_.string(); }
    std::filesystem::path dir_;
};

TEST_F(RunningRecord, TextIsExact) {
    const std::string t = Running::text(SockAddr::v4(127, 0, 0, 1, 47900), 4242);
    EXPECT_EQ(t, "{\n  \"listen\": \"127.0.0.1:47900\",\n  \"pid\": 4242\n}");
    EXPECT_EQ(t.size(), 48u);
}

TEST_F(RunningRecord, WritesAndReadsBack) {
    // The wildcard address is no use for connecting, so it reads back as loopback with the port
    // kept.
    ASSERT_TRUE(Running::write(data(), *SockAddr::parse("0.0.0.0:47900")).ok());
    auto r = Running::read(data());
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->listen.to_string(), "127.0.0.1:47900");
    EXPECT_EQ(r->pid, static_cast<std::uint32_t>(::getpid()));
    EXPECT_FALSE(std::filesystem::exists(dir_ / "server.json.tmp"));
}

TEST_F(RunningRecord, ReadAcceptsOtherShapes) {
    // Fields may come in any order with unknown ones among them, or as an array by position;
    // 4294967295 is the largest 32-bit pid.
    const std::pair<const char*, const char*> cases[] = {
        {R"({"pid": 7, "listen": "[::]:47900", "extra": [1, {"a": 2}]})", "[::1]:47900"},
        {R"(["10.0.0.2:5", 9])", "10.0.0.2:5"},
        {" {\"listen\": \"[::1]:1\", \"pid\": 4294967295}\n", "[::1]:1"},
    };
    for (const auto& [text, listen] : cases) {
        put(text);
        auto r = Running::read(data());
        ASSERT_TRUE(r.ok()) << text << ": " << r.error();
        EXPECT_EQ(r->listen.to_string(), listen);
    }
}

TEST_F(RunningRecord, ReadErrors) {
    auto missing = Running::read(data());
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(),
              "a server is using " + data() + " but can't open server.json: No such file or directory");
    // An empty second string means that only the start of the message is checked. Columns count
    // from 1: the first text is 25 characters long, and its closing brace is where `pid` is found
    // missing.
    const std::pair<std::string, std::string> cases[] = {
        {R"({"listen": "127.0.0.1:1"})", "server.json is damaged (missing field `pid` at line 1 column 25)"},
        {R"({"listen": "127.0.0.1:1", "pid": 1, "pid": 2})",
         "server.json is damaged (duplicate field `pid` at line 1 column 41)"},
        {R"({"listen": "127.0.0.1:1", "pid": 4294967296})", ""},
        {R"({"listen": "127.0.0.1:1", "pid": 1} x)", ""},
        {R"({"listen": "localhost:1", "pid": 1})",
         "server.json is damaged (invalid socket address syntax at line 1 column 24)"},
    };
    for (const auto& [text, want] : cases) {
        put(text);
        auto r = Running::read(data());
        ASSERT_FALSE(r.ok()) << text;
        if (want.empty()) {
            EXPECT_TRUE(r.error().starts_with("server.json is damaged (")) << r.error();
        } else {
            EXPECT_EQ(r.error(), want);
        }
    }
    // One byte over the cap: the size is refused before the text is judged as JSON.
    put(std::string(65537, ' '));
    EXPECT_EQ(Running::read(data()).error(),
              "a server is using " + data() + " but server.json is 65537 bytes, over the 65536-byte cap");
}

}  // namespace
}  // namespace corvanta::server
