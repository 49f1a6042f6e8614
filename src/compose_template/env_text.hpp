// How an env file's lines stand as docker-compose (python-dotenv), Compose 2 and the deployment's
// own reader take them: which lines set a variable, where a quoted value closes, and what an
// unquoted value reads as. Internal to the module.
//
// Everything here scans by hand, one pass: the texts come from the cloud and from people and can
// be of any length.
//
// Thread safety: pure functions.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace corlen::compose_template::env {

// A line that sets a variable: blanks, an optional "export" and blanks, the name, blanks, "=",
// the value. The name is a letter or '_', then letters, digits, '_' and '.'; a placeholder counts
// as part of it.
struct Line {
    std::size_t name_begin;
    std::size_t name_end;
    std::size_t value_begin;  // one past the '='
};

// The parts of `line` (without its line break), or none when it sets no variable.
[[nodiscard]] std::optional<Line> parse_line(std::string_view line);

// Whether every line of `text` is blank, a comment ('#' after blanks), a variable (`parse_line`)
// or a line of a quoted value that runs on from a variable's line: then it is an env file, and
// no YAML reader makes sense of it.
[[nodiscard]] bool is_env_text(std::string_view text);

// White space as the readers trim and split at (Python's and Go's Unicode white space).
[[nodiscard]] bool is_blank(char32_t c);

// Past the blanks at `at` in `text`.
[[nodiscard]] std::size_t skip_blanks(std::string_view text, std::size_t at);

// Whether `text` is a variable's name as every reader takes it.
[[nodiscard]] bool is_name(std::string_view text);

// The closing `quote` of a quoted value whose inside starts at `from` in `line`, or npos when it
// runs on past the line. A quote after a backslash does not close it (python-dotenv's reading).
[[nodiscard]] std::size_t closing_quote(std::string_view line, std::size_t from, char quote);

// Where the value of `line` that starts at `value_begin` opens with a quote: the position of
// that quote, or npos for an unquoted value. Blanks after the '=' are not part of the value.
[[nodiscard]] std::size_t opening_quote(std::string_view line, std::size_t value_begin);

// What readers take from the unquoted value `text` (everything after the '='): without the blanks
// after the '=' and at its end, and without a comment (a blank, then '#', then the rest). None
// when `text` opens with a quote, which makes it a quoted value.
[[nodiscard]] std::optional<std::string> unquoted_reading(std::string_view text);

}  // namespace corlen::compose_template::env
