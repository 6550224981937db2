/*
 * Checks the open-files limit from both sides: the warning text for a limit too small for the
 * configured connections, and the raising of the process's soft limit to its hard one. The second
 * test changes the real limit of the test process, so it puts the saved one back before it
 * compares results.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>

#include "corvanta/server/serve.hpp"

namespace corvanta::server {
namespace {

TEST(OpenFiles, WarningWhenTheLimitCantHoldMaxConnections) {
    const std::string low =
        "this process may open 1024 files, enough for about 480 connections, fewer than max_connections = "
        "512: "
        "past that, connections and files fail to open; raise the limit (ulimit -n, or LimitNOFILE= in a "
        "service file) or lower max_connections";
    EXPECT_EQ(open_files_warning(1024, 512), low);
    // The boundary is two files a connection plus 64: 2 * 512 + 64 = 1088 is enough and 1087 is
    // not. The same sum gives the 480 above, (1024 - 64) / 2.
    EXPECT_EQ(open_files_warning(2 * 512 + 64, 512), std::nullopt);
    EXPECT_NE(open_files_warning(2 * 512 + 63, 512), std::nullopt);
    EXPECT_EQ(open_files_warning(1048576, 512), std::nullopt);
    EXPECT_EQ(open_files_warning(UINT64_MAX, 100000), std::nullopt);
    // A limit below what serving keeps for itself holds no connection at all.
    EXPECT_NE(open_files_warning(10, 1), std::nullopt);
    EXPECT_NE(open_files_warning(0, 1), std::nullopt);
}

TEST(OpenFiles, TheSoftLimitIsRaisedToTheHardOne) {
    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
    if (before.rlim_max == RLIM_INFINITY || before.rlim_max < 128)
        GTEST_SKIP() << "no finite hard limit to raise to";
    rlimit lowered = before;
    // A hard limit of at least 128 leaves room above 64, so the raise has a visible effect.
    lowered.rlim_cur = 64;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    const std::uint64_t raised = raise_open_files_limit();
    rlimit after{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &after), 0);
    ::setrlimit(RLIMIT_NOFILE, &before);
    EXPECT_EQ(raised, before.rlim_max);
    EXPECT_EQ(after.rlim_cur, before.rlim_max);
}

}  // namespace
}  // namespace corvanta::server
