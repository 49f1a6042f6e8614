// Terminal output conventions of the command line: the colour switch, styled words, the shared
// printing patterns and the error line.
//
// Writes to the process's standard streams; call from one thread at a time.
#pragma once

#include <string>
#include <string_view>

namespace corlen::cli_runner {

// Whether styled words carry colour: on when standard output is a terminal and `CLICOLOR` is not
// "0"; a set `NO_COLOR` turns it off; `CLICOLOR_FORCE` other than "0" turns it on regardless.
[[nodiscard]] bool colour_enabled();

// Whether table cells carry colour: only on a terminal, and never against the switch above.
[[nodiscard]] bool cell_colour_enabled();

enum class Colour { none, green, cyan, yellow, red, white };

struct Style {
    Colour colour = Colour::none;
    bool bold = false;
    bool dimmed = false;
};

inline constexpr Style k_green{Colour::green};
inline constexpr Style k_cyan{Colour::cyan};
inline constexpr Style k_yellow{Colour::yellow};
inline constexpr Style k_red{Colour::red};
inline constexpr Style k_title{Colour::green, true};

// `text` wrapped in the escape sequences of `style`, or `text` alone when `enabled` is false.
[[nodiscard]] std::string paint(std::string_view text, Style style, bool enabled);

// `text` styled per the colour switch.
[[nodiscard]] std::string styled(std::string_view text, Style style);

// Printing patterns shared by the subcommands.
void print_blank_line();
// A blank line, `word` as a title, a blank line.
void print_section_heading(std::string_view word);
// A blank line, `title` as a title, a rule of `rule_width` "=", then a blank line when asked.
void print_big_heading(std::string_view title, int rule_width, bool blank_after);
// "  {text}... " without a line break; `finish_progress` ends the line.
void begin_progress(std::string_view text);
void finish_progress(bool ok);

// Writes "Error:" (red, bold), a blank and `message` as one line to standard error, flushes both
// streams and ends the process with status 1.
[[noreturn]] void fail(std::string_view message);

// Ends the progress line with FAILED, writes "  {message}" to standard error and ends the
// process with status 1.
[[noreturn]] void fail_progress(std::string_view message);

// Flushes both streams and ends the process with `status`.
[[noreturn]] void exit_with(int status);

}  // namespace corlen::cli_runner
