#include "corvanta/base/log.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace corvanta::log {
namespace {

TEST(Log, FormatsTheLine) {
    EXPECT_EQ(format_line(1741356309, Level::Info, "corvanta_server", "stopped", false),
              "[2025-03-07T14:05:09Z INFO  corvanta_server] stopped\n");
    EXPECT_EQ(format_line(0, Level::Error, "corvanta_server::store", "x", false),
              "[1970-01-01T00:00:00Z ERROR corvanta_server::store] x\n");
    // Continuation lines are indented by four blanks.
    EXPECT_EQ(format_line(0, Level::Warn, "t", "one\ntwo\nthree", false),
              "[1970-01-01T00:00:00Z WARN  t] one\n    two\n    three\n");
    // Colour wraps only the level.
    EXPECT_EQ(format_line(0, Level::Debug, "t", "m", true),
              "[1970-01-01T00:00:00Z \x1b[34mDEBUG\x1b[0m t] m\n");
}

TEST(Log, LevelsParseInAnyCase) {
    EXPECT_EQ(parse_level("TRACE"), Level::Trace);
    EXPECT_EQ(parse_level("Warn"), Level::Warn);
    EXPECT_EQ(parse_level("warning"), std::nullopt);
    EXPECT_EQ(parse_level(""), std::nullopt);
    for (Level l : {Level::Error, Level::Warn, Level::Info, Level::Debug, Level::Trace}) {
        EXPECT_EQ(level_label(l).size(), 5u);
    }
}

TEST(Log, FilterMatchesTargetsAndTheirDescendants) {
    struct Case {
        const char* spec;
        const char* target;
        std::optional<Level> expected;
    };
    const std::vector<Case> cases = {
        {"debug", "corvanta_server::store", Level::Debug},
        {"warn,corvanta_server::store=trace", "corvanta_server::store", Level::Trace},
        {"warn,corvanta_server::store=trace", "corvanta_server::store::journal", Level::Trace},
        {"warn,corvanta_server::store=trace", "corvanta_server::storefront", Level::Warn},
        {"warn,corvanta_server::store=trace", "corvanta_server", Level::Warn},
        // The most specific rule wins whatever the order.
        {"corvanta_server::store::journal=error,corvanta_server=debug", "corvanta_server::store::journal",
         Level::Error},
        {"corvanta_server::store::journal=error,corvanta_server=debug", "corvanta_server::store",
         Level::Debug},
        // Without a bare level, targets no rule names are off.
        {"corvanta_server=info", "corvanta_collab_net::hub", std::nullopt},
        {"info,corvanta_collab_net=off", "corvanta_collab_net::net", std::nullopt},
        // A later rule for the same target replaces the earlier one; the last bare level wins.
        {"t=debug,t=error,trace,info", "t", Level::Error},
        {"trace,info", "u", Level::Info},
        // Blanks around items and empty items are tolerated.
        {" warn , t = debug ,", "t", Level::Debug},
        // Nothing usable is the default filter, not silence.
        {"", "t", Level::Info},
        {" , ", "t", Level::Info},
        {"loud", "t", Level::Info},
        {"loud,t=noisy", "t", Level::Info},
        // "off" is a valid item: asked-for silence stays silence.
        {"off,loud", "t", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Filter::parse(c.spec).filter.level_for(c.target), c.expected)
            << c.spec << " / " << c.target;
    }
    EXPECT_EQ(Filter().level_for("anything"), Level::Info);
}

TEST(Log, FilterListsTheItemsItSkips) {
    const auto parsed = Filter::parse("info,loud,t=noisy,=debug,u=warn");
    EXPECT_EQ(parsed.ignored, (std::vector<std::string>{"loud", "t=noisy", "=debug"}));
    EXPECT_EQ(parsed.filter.level_for("u"), Level::Warn);
    EXPECT_EQ(parsed.filter.level_for("t"), Level::Info);
    EXPECT_FALSE(parsed.no_valid_item);
    for (const char* spec : {"", "loud", "t=noisy,=debug"})
        EXPECT_TRUE(Filter::parse(spec).no_valid_item) << spec;
    EXPECT_FALSE(Filter::parse("off").no_valid_item);
}

TEST(Log, UnfilteredLinesPassAnyFilter) {
    std::vector<std::string> lines;
    Logger logger(Filter::parse("off").filter, false, [&](std::string_view l) { lines.emplace_back(l); });
    logger.write(Level::Error, "corvanta_server", "dropped");
    logger.write_unfiltered(Level::Warn, "corvanta_server", "about the filter");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].substr(21), " WARN  corvanta_server] about the filter\n");
}

TEST(Log, ColourChoice) {
    EXPECT_TRUE(colour_from_choice("always"));
    EXPECT_FALSE(colour_from_choice("never"));
    // Anything else follows whether standard output is a terminal (it is not under the test runner
    // when its output is captured; only check the two agree).
    EXPECT_EQ(colour_from_choice("auto"), colour_from_choice(nullptr));
}

TEST(Log, LoggerWritesWholeLinesFromManyThreads) {
    std::mutex m;
    std::vector<std::string> lines;
    Logger logger(Filter::parse("info,noisy=error").filter, false, [&](std::string_view line) {
        const std::lock_guard lock(m);
        lines.emplace_back(line);
    });
    logger.write(Level::Debug, "quiet", "dropped");
    logger.write(Level::Warn, "noisy::child", "dropped");
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i)
                logger.write(Level::Info, "corvanta_server", "thread " + std::to_string(t));
        });
    }
    for (auto& th : threads)
        th.join();
    ASSERT_EQ(lines.size(), 1600u);
    for (const auto& line : lines) {
        EXPECT_EQ(line.find("INFO  corvanta_server] thread "), 22u) << line;
        EXPECT_EQ(line.back(), '\n');
    }
}

TEST(Log, NothingIsWrittenBeforeALoggerIsInstalledAndOnlyTheFirstInstallCounts) {
    // This is the only test that touches the process-wide logger.
    EXPECT_FALSE(enabled(Level::Error, "corvanta_server"));
    write(Level::Error, "corvanta_server", "no logger yet: discarded");

    // The installed logger outlives the test, so its sink must not point into the test's frame.
    static std::vector<std::string> lines;
    ASSERT_TRUE(
        install(Logger(Filter(Level::Info), false, [](std::string_view l) { lines.emplace_back(l); })));
    EXPECT_FALSE(install(Logger(Filter(Level::Trace), false)));
    EXPECT_EQ(install_from_env(), std::nullopt);

    int built = 0;
    auto costly = [&] {
        ++built;
        return std::string("built");
    };
    CV_LOG_DEBUG("corvanta_server", costly());
    EXPECT_EQ(built, 0);
    CV_LOG_INFO("corvanta_server", costly());
    EXPECT_EQ(built, 1);
    info("corvanta_server::store", "hello");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[1].find(" INFO  corvanta_server::store] hello\n"), std::string::npos);
}

// An exception that nothing catches ends a serving process with its line in the log, at ERROR whatever
// the filter, instead of the runtime's text on standard error.
TEST(LogDeathTest, AnErrorThatNothingHandledEndsWithALineOfTheLog) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            // Each death test runs in a process of its own: the process-wide logger is installed there.
            install(Logger(Filter(std::nullopt), false,
                           [](std::string_view l) { (void)!::write(2, l.data(), l.size()); }));
            end_with_a_line_on_terminate();
            std::thread([] { throw std::runtime_error("the job's own words"); }).join();
        },
        "\\[[0-9TZ:-]+ ERROR corvanta_server\\] ended by an error that nothing handled: the job's own "
        "words\n");
}

}  // namespace
}  // namespace corvanta::log
