// The logger: one line per call on standard output, filtered by target and level.
//
// A line is "[" + UTC time (RFC 3339, to the second, "Z") + " " + level in capitals padded to five
// columns + " " + target + "] " + message; further lines of a multi-line message are indented by four
// blanks. A target is a module path such as `corvanta_server::store`.
//
// Nothing is written until a logger is installed (serving installs one; commands don't), so lower
// layers can log freely.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvanta::log {

enum class Level : std::uint8_t { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// "error", "warn", "info", "debug", "trace" in any letter case.
std::optional<Level> parse_level(std::string_view text);
// "ERROR", "WARN ", "INFO ", "DEBUG", "TRACE".
std::string_view level_label(Level level);

// Which levels each target writes. The most specific matching rule wins; a rule's target matches
// itself and its `::` descendants (`a::b` matches `a::b` and `a::b::c`, not `a::bc`).
class Filter {
  public:
    // Every target at `level` (the default filter is Info).
    explicit Filter(std::optional<Level> level = Level::Info) : default_(level) {}

    // Reads a filter: a level ("debug"), or comma-separated items `target=level` with an optional bare
    // default level ("warn,corvanta_server::store=debug"). Level "off" turns a target off. Targets
    // that no item matches are off when the text names no default level. Items that don't parse are
    // skipped and listed in `ignored`; a text without any valid item (empty, or all typos) is the
    // default filter, info for every target, and says so in `no_valid_item`.
    struct Parsed;
    static Parsed parse(std::string_view text);

    // The most verbose level written for `target`, or nothing when the target is off.
    std::optional<Level> level_for(std::string_view target) const;
    bool enabled(Level level, std::string_view target) const {
        const auto max = level_for(target);
        return max && level <= *max;
    }

  private:
    std::optional<Level> default_;
    // (target, level or off); later items for the same target replace earlier ones.
    std::vector<std::pair<std::string, std::optional<Level>>> rules_;
};

struct Filter::Parsed {
    Filter filter;
    std::vector<std::string> ignored;
    bool no_valid_item = false;
};

// Whether to colour the level: "always" yes, "never" no, anything else (or unset) only when standard
// output is a terminal.
bool colour_from_choice(const char* choice);

// The text of one log line, line end included.
std::string format_line(std::uint64_t unix_secs, Level level, std::string_view target,
                        std::string_view message, bool colour);

// A logger writing whole lines to a sink under a mutex, so lines of concurrent callers never mix.
class Logger {
  public:
    using Sink = std::function<void(std::string_view line)>;

    // The default sink writes to standard output (file descriptor 1) with one write per line.
    Logger(Filter filter, bool colour, Sink sink = {});

    bool enabled(Level level, std::string_view target) const { return filter_.enabled(level, target); }
    void write(Level level, std::string_view target, std::string_view message) const;
    // Writes the line whatever the filter says.
    void write_unfiltered(Level level, std::string_view target, std::string_view message) const;
    const Filter& filter() const { return filter_; }

  private:
    Filter filter_;
    bool colour_;
    Sink sink_;
};

// What was wrong with CORVANTA_LOG, for the caller to report.
struct FilterProblems {
    std::vector<std::string> items;  // the items skipped
    bool no_valid_item = false;      // set but naming nothing usable: the default filter is in force
    bool operator==(const FilterProblems&) const = default;
};
// Installs the process's logger from CORVANTA_LOG and CORVANTA_LOG_COLOR, writing to standard
// output. Only the first install of the process takes effect; later calls return std::nullopt.
std::optional<FilterProblems> install_from_env();
// Installs a given logger (the first install of the process wins); false when one already was.
bool install(Logger logger);

// Whether the installed logger writes `level` for `target` (false when none is installed).
bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string_view message);
// Writes through the installed logger whatever its filter: for what explains the filter itself.
void write_unfiltered(Level level, std::string_view target, std::string_view message);
// The line of a process about to end itself (`message` then `detail`): through the installed logger at
// ERROR on the process's own target whatever the filter, as the server's log has it; with no logger
// installed (a command, a test), or when the logger fails, "corvanta-server: " and the text on standard
// error.
void ending(std::string_view message, std::string_view detail = {}) noexcept;
// From here on an exception that nothing catches (or another end through std::terminate) writes its
// line through `ending` before the process aborts, instead of the runtime's own text.
void end_with_a_line_on_terminate();

inline void error(std::string_view target, std::string_view message) {
    write(Level::Error, target, message);
}
inline void warn(std::string_view target, std::string_view message) {
    write(Level::Warn, target, message);
}
inline void info(std::string_view target, std::string_view message) {
    write(Level::Info, target, message);
}
inline void debug(std::string_view target, std::string_view message) {
    write(Level::Debug, target, message);
}
inline void trace(std::string_view target, std::string_view message) {
    write(Level::Trace, target, message);
}

}  // namespace corvanta::log

// Logs a message built by `expr` (anything convertible to std::string_view) only when the level is
// enabled for the target, so costly messages are not built for nothing.
#define CV_LOG(level, target, expr)                            \
    do {                                                       \
        if (::corvanta::log::enabled((level), (target))) {     \
            ::corvanta::log::write((level), (target), (expr)); \
        }                                                      \
    } while (0)
#define CV_LOG_ERROR(target, expr) CV_LOG(::corvanta::log::Level::Error, target, expr)
#define CV_LOG_WARN(target, expr) CV_LOG(::corvanta::log::Level::Warn, target, expr)
#define CV_LOG_INFO(target, expr) CV_LOG(::corvanta::log::Level::Info, target, expr)
#define CV_LOG_DEBUG(target, expr) CV_LOG(::corvanta::log::Level::Debug, target, expr)
#define CV_LOG_TRACE(target, expr) CV_LOG(::corvanta::log::Level::Trace, target, expr)
