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

// `text` safe to print on a terminal: each control character (U+0000 to U+001F, U+007F, U+0080
// to U+009F) and each byte that is not part of well-formed UTF-8 written as "\xNN" (its value in
// two lower-case hex digits), everything else unchanged. For names and texts that come from
// files, the history or other programs, so they cannot move the cursor, recolour or retitle the
// terminal, or hide what follows them.
[[nodiscard]] std::string terminal_text(std::string_view text);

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

// "  ✓ <message>" with the mark green and bold: an operation done. The desktop window reads this
// line back from the subcommands it runs as root (`platform::k_done_mark`).
void print_done(std::string_view message);

// Writes "Error:" (red, bold), a blank and `message` as one line to standard error, after what
// standard output holds so far.
void print_error_line(std::string_view message);

// Prints the error line of `message`, flushes both streams and ends the process with status 1.
[[noreturn]] void fail(std::string_view message);

// Ends the progress line with FAILED, writes "  {message}" to standard error and ends the
// process with status 1.
[[noreturn]] void fail_progress(std::string_view message);

// Flushes both streams and ends the process with `status`.
[[noreturn]] void exit_with(int status);

}  // namespace corlen::cli_runner
