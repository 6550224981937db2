/*
 * Formats log messages as timestamped lines and hands them to the sink of one process-wide logger.
 * A filter text becomes a default level plus rules per target; a Logger joins that filter to a
 * colour choice and a sink, and install publishes it through an atomic pointer. The free logging
 * functions load that pointer and write nothing while it is null, except ending, which falls back
 * to stderr. So a logger has to be installed before ordinary lines can appear.
 */
#include "corvanta/base/log.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>

#include "corvanta/base/clock.hpp"
#include "corvanta/base/log_targets.hpp"

namespace corvanta::log {

namespace {

// Changes only the bytes A to Z, so the result doesn't depend on the process's locale.
std::string lower_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::string_view trim_ascii(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

// A level, or "off" (valid with no level).
struct LevelOrOff {
    bool valid;
    std::optional<Level> level;
};

LevelOrOff parse_level_or_off(std::string_view text) {
    if (lower_ascii(text) == "off") return {true, std::nullopt};
    const std::optional<Level> l = parse_level(text);
    return {l.has_value(), l};
}

// A rule covers its own target and those below it at a "::" boundary: "a::b" matches "a::b" and
// "a::b::c" but not "a::bc".
bool target_matches(std::string_view rule, std::string_view target) {
    if (target.size() < rule.size() || target.substr(0, rule.size()) != rule) return false;
    return target.size() == rule.size() || target.substr(rule.size(), 2) == "::";
}

std::string_view colour_code(Level level) {
    switch (level) {
        case Level::Error:
            return "\x1b[31m";
        case Level::Warn:
            return "\x1b[33m";
        case Level::Info:
            return "\x1b[32m";
        case Level::Debug:
            return "\x1b[34m";
        case Level::Trace:
            return "\x1b[35m";
    }
    return "";
}

void write_stdout(std::string_view line) {
    std::size_t done = 0;
    // write may take fewer bytes than it was offered, so each round goes on after those already
    // taken.
    while (done < line.size()) {
        const ssize_t n = ::write(STDOUT_FILENO, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // Nowhere left to report a failing log; drop the line.
        done += static_cast<std::size_t>(n);
    }
}

}  // namespace

std::optional<Level> parse_level(std::string_view text) {
    const std::string l = lower_ascii(text);
    if (l == "error") return Level::Error;
    if (l == "warn") return Level::Warn;
    if (l == "info") return Level::Info;
    if (l == "debug") return Level::Debug;
    if (l == "trace") return Level::Trace;
    return std::nullopt;
}

// The labels are padded to five characters, which keeps the targets after them in one column.
std::string_view level_label(Level level) {
    switch (level) {
        case Level::Error:
            return "ERROR";
        case Level::Warn:
            return "WARN ";
        case Level::Info:
            return "INFO ";
        case Level::Debug:
            return "DEBUG";
        case Level::Trace:
            return "TRACE";
    }
    return "?????";
}

// Items are separated by commas: a bare level sets the default, target=level adds a rule.
// "warn,net=debug,x=loud" gives the default Warn, a Debug rule for "net", and "x=loud" in ignored.
Filter::Parsed Filter::parse(std::string_view text) {
    // The default starts as off, so a text with target rules alone, such as "net=debug", leaves
    // other targets without a level.
    Parsed out{Filter(std::nullopt), {}, false};
    bool any_valid = false;
    std::size_t pos = 0;
    // The last item ends at text.size(), which puts pos one past it and ends the loop. With <, an
    // empty text would skip the loop; with <=, it gives one empty item, passed over below.
    while (pos <= text.size()) {
        const std::size_t comma = std::min(text.find(',', pos), text.size());
        const std::string_view item = trim_ascii(text.substr(pos, comma - pos));
        pos = comma + 1;
        if (item.empty()) continue;
        const std::size_t eq = item.find('=');
        if (eq == std::string_view::npos) {
            if (const LevelOrOff level = parse_level_or_off(item); level.valid) {
                out.filter.default_ = level.level;
                any_valid = true;
            } else {
                out.ignored.emplace_back(item);
            }
            continue;
        }
        const std::string_view target = trim_ascii(item.substr(0, eq));
        const auto level = parse_level_or_off(trim_ascii(item.substr(eq + 1)));
        if (target.empty() || !level.valid) {
            out.ignored.emplace_back(item);
            continue;
        }
        any_valid = true;
        auto& rules = out.filter.rules_;
        // A later rule for the same target replaces the earlier one, so a target has at most one
        // rule and level_for meets no ties.
        std::erase_if(rules, [&](const auto& r) { return r.first == target; });
        rules.emplace_back(std::string(target), level.level);
    }
    if (!any_valid) {
        // Nothing usable: the default filter, rather than a silence that hides its own cause.
        out.filter = Filter(Level::Info);
        out.no_valid_item = true;
    }
    return out;
}

// The longest matching rule wins, whatever the order of the rules. With "a=info" and "a::b=off",
// the target "a::b::c" gets no level: a rule that says off also beats the default.
std::optional<Level> Filter::level_for(std::string_view target) const {
    const std::pair<std::string, std::optional<Level>>* best = nullptr;
    for (const auto& rule : rules_) {
        if (target_matches(rule.first, target) &&
            (best == nullptr || rule.first.size() > best->first.size())) {
            best = &rule;
        }
    }
    return best != nullptr ? best->second : default_;
}

// The words are matched exactly, case included; null or other text leaves the choice to whether
// stdout is a terminal.
bool colour_from_choice(const char* choice) {
    if (choice != nullptr) {
        const std::string_view c(choice);
        if (c == "always") return true;
        if (c == "never") return false;
    }
    return ::isatty(STDOUT_FILENO) == 1;
}

std::string format_line(std::uint64_t unix_secs, Level level, std::string_view target,
                        std::string_view message, bool colour) {
    std::string line;
    // Only an estimate: the indents of continuation lines aren't counted, and a longer line simply
    // reallocates.
    line.reserve(40 + target.size() + message.size());
    line.push_back('[');
    line.append(clock::utc_rfc3339(unix_secs));
    line.push_back(' ');
    if (colour) line.append(colour_code(level));
    line.append(level_label(level));
    if (colour) line.append("\x1b[0m");
    line.push_back(' ');
    line.append(target);
    line.append("] ");
    // Continuation lines are indented, so a line break inside a message can't pass for a new entry.
    std::size_t pos = 0;
    // "a\nb" becomes "a", a line break, four spaces and "b". Each line break is kept, so the
    // message can still be read as it was written.
    for (;;) {
        const std::size_t nl = message.find('\n', pos);
        if (nl == std::string_view::npos) {
            line.append(message.substr(pos));
            break;
        }
        line.append(message.substr(pos, nl + 1 - pos));
        line.append("    ");
        pos = nl + 1;
    }
    line.push_back('\n');
    return line;
}

// An empty sink stands for stdout, so sink_ can be called without a test.
Logger::Logger(Filter filter, bool colour, Sink sink)
    : filter_(std::move(filter)), colour_(colour), sink_(sink ? std::move(sink) : Sink(write_stdout)) {}

void Logger::write(Level level, std::string_view target, std::string_view message) const {
    if (!enabled(level, target)) return;
    write_unfiltered(level, target, message);
}

void Logger::write_unfiltered(Level level, std::string_view target, std::string_view message) const {
    const std::string line = format_line(clock::unix_now(), level, target, message, colour_);
    // One mutex for all Logger objects, so that lines from different threads reach the sink one at
    // a time. It is held while the sink runs and isn't recursive: a sink must not log.
    static std::mutex mutex;
    const std::lock_guard lock(mutex);
    sink_(line);
}

namespace {

// The installed logger lives for the rest of the process: threads may log until the very end.
std::atomic<const Logger*> g_logger{nullptr};
std::once_flag g_once;

}  // namespace

// The first call wins. A later one returns false, and its logger is destroyed without having been
// used.
bool install(Logger logger) {
    bool installed = false;
    std::call_once(g_once, [&] {
        // The release store pairs with the acquire loads below: a thread that sees the pointer
        // also sees a fully built logger.
        g_logger.store(new Logger(std::move(logger)), std::memory_order_release);
        installed = true;
    });
    return installed;
}

// Returns nullopt when a logger was already installed, and the problems found in the text are then
// dropped. An unset variable means Info with no problems, while one set to an empty text goes
// through parse and reports no_valid_item.
std::optional<FilterProblems> install_from_env() {
    const char* filter_text = std::getenv("CORVANTA_LOG");
    Filter::Parsed parsed =
        filter_text != nullptr ? Filter::parse(filter_text) : Filter::Parsed{Filter(Level::Info), {}, false};
    const bool colour = colour_from_choice(std::getenv("CORVANTA_LOG_COLOR"));
    if (!install(Logger(std::move(parsed.filter), colour))) return std::nullopt;
    return FilterProblems{std::move(parsed.ignored), parsed.no_valid_item};
}

bool enabled(Level level, std::string_view target) {
    const Logger* logger = g_logger.load(std::memory_order_acquire);
    return logger != nullptr && logger->enabled(level, target);
}

void write(Level level, std::string_view target, std::string_view message) {
    const Logger* logger = g_logger.load(std::memory_order_acquire);
    if (logger != nullptr) logger->write(level, target, message);
}

// Passes over the filter, but still needs an installed logger.
void write_unfiltered(Level level, std::string_view target, std::string_view message) {
    const Logger* logger = g_logger.load(std::memory_order_acquire);
    if (logger != nullptr) logger->write_unfiltered(level, target, message);
}

// Writes the line at error level whatever the filter says, and returns: ending the process is left
// to the caller. An exception on the way, even from the sink, leads to the stderr line instead.
void ending(std::string_view message, std::string_view detail) noexcept {
    try {
        if (const Logger* logger = g_logger.load(std::memory_order_acquire)) {
            std::string text(message);
            text.append(detail);
            logger->write_unfiltered(Level::Error, target::kServer, text);
            return;
        }
    } catch (...) {  // no memory for the line: the plain one below needs none
    }
    // The views needn't end in a null byte, so their lengths go along as the int precision that
    // %.*s expects.
    std::fprintf(stderr, "corvanta-server: %.*s%.*s\n", static_cast<int>(message.size()), message.data(),
                 static_cast<int>(detail.size()), detail.data());
}

void end_with_a_line_on_terminate() {
    std::set_terminate([] {
        try {
            // Rethrowing is how the handler gets at the type and text of the error. The pointer is
            // null when std::terminate was called with no exception in hand.
            if (const std::exception_ptr e = std::current_exception()) std::rethrow_exception(e);
            ending("ended by std::terminate, with no error being handled");
        } catch (const std::exception& e) {
            ending("ended by an error that nothing handled: ", e.what());
        } catch (...) {
            ending("ended by an error that nothing handled, of a type that isn't std::exception");
        }
        // A terminate handler must not return.
        std::abort();
    });
}

}  // namespace corvanta::log
