// The logging facade: events with a level, a target naming the module ("tavo_corlen::backup"),
// a message and optional name=value fields, filtered by target=level directives and written as
// one line each to standard output or to a file.
//
// Thread safety: every function may be called from any thread. Each line is formatted whole and
// written in one piece under the destination's lock, so concurrent lines never interleave.
// `install_*` replaces the destination for the whole process.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "error/error.hpp"

namespace corlen::infra::log {

enum class Level { trace, debug, info, warn, error };

// The environment variable holding the filter directives.
inline constexpr std::string_view k_filter_variable = "TAVO_CORLEN_LOG";

// The program's own target; module targets begin with it and "::".
inline constexpr std::string_view k_program_target = "tavo_corlen";

// One directive: a target (empty: every target) and the most verbose level it lets through
// (absent: "off").
struct Directive {
    std::string target;
    std::optional<Level> level;
};

class Filter {
  public:
    // Parses a comma-separated list of "target=level", "target" (every level) and "level"
    // directives. Each directive that does not parse is skipped and a warning line that starts
    // with "ignoring" is appended to `warnings`.
    [[nodiscard]] static Filter parse(std::string_view spec, std::vector<std::string>& warnings);

    // Adds `directive`, replacing one for exactly the same target.
    void add(Directive directive);

    [[nodiscard]] bool empty() const { return m_directives.empty(); }

    // The directive with the longest target that is `target` or a "::"-separated parent of it
    // decides; without one, the directive without target; without that, nothing passes.
    [[nodiscard]] bool enabled(std::string_view target, Level level) const;

    // The most verbose level any directive lets through; absent when none lets anything through.
    [[nodiscard]] std::optional<Level> most_verbose() const;

  private:
    std::vector<Directive> m_directives;
};

// The filter of every mode: the directives of `spec` (the variable's value, absent when unset);
// errors only when none of them is valid; then "tavo_corlen=info" added.
[[nodiscard]] Filter program_filter(std::optional<std::string_view> spec,
                                    std::vector<std::string>& warnings);

enum class Colour { off, on };

struct Field {
    std::string_view name;
    std::string value;
};

// One line without the line break: "2025-01-31T09:05:07.123456Z  INFO target: message a=b".
// An absent `time` prints "<unknown time>". Control characters of `message` and of field values
// are written escaped (`escape_control_characters`), so a line never holds a line break.
[[nodiscard]] std::string format_line(std::optional<std::chrono::system_clock::time_point> time,
                                      Level level, std::string_view target,
                                      std::string_view message, std::span<const Field> fields,
                                      Colour colour);

// Sends every event to standard output. Also routes the spdlog default logger, which some
// libraries use, through `filter`.
void install_stdout(Filter filter, Colour colour);

// The same, to standard error.
void install_stderr(Filter filter, Colour colour);

// How a log file is kept from growing without end: before a line would take it past `max_bytes`
// it becomes "<name>.1" (an older "<name>.1" becoming "<name>.2", and so on, the one past
// `kept_files` dropped) and a new file is begun. `kept_files` is at least 1.
struct Rotation {
    std::uint64_t max_bytes = std::uint64_t{10} << 20;
    std::size_t kept_files = 5;
};

// Sends every event, without colour, to `path` opened for appending and rotated by `rotation`.
// The file is created 0666 before the file-mode mask, or, in a directory shared with its group
// (`is_group_shared`), the group's to read only (0640) whatever the mask, also when it was made
// otherwise before: what was logged is not the group's to rewrite. The file and the
// renames are reached relative to the opened directory, and a link found in the file's place is
// replaced, never written through. Fails with `Io` when the file cannot be opened (or is not a
// regular file); the destination is then unchanged. A rotation whose new file cannot be made
// goes on writing to the renamed one.
[[nodiscard]] error::Result<void> install_file(const std::filesystem::path& path, Filter filter,
                                               Rotation rotation = {});

// Whether an event would be written; false before any install.
[[nodiscard]] bool enabled(Level level, std::string_view target);

// Writes one event when the filter lets it through.
void write(Level level, std::string_view target, std::string_view message,
           std::span<const Field> fields = {});

template <class... Args>
void event(Level level, std::string_view target, fmt::format_string<Args...> format,
           Args&&... args) {
    if (enabled(level, target)) {
        write(level, target, fmt::format(format, std::forward<Args>(args)...));
    }
}

template <class... Args>
void trace(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    event(Level::trace, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void debug(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    event(Level::debug, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    event(Level::info, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    event(Level::warn, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    event(Level::error, target, format, std::forward<Args>(args)...);
}

}  // namespace corlen::infra::log
