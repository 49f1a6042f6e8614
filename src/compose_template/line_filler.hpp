// What filling one placeholder into a Compose or env text shares, whichever reader the text is
// for: the text read line by line, the edits of a line, the refusal, and the checks every
// placement of the value makes. Internal to the module; `substitute_variables` is its one user.
//
// Thread safety: a filler is used by one thread, once.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.hpp"

namespace corlen::compose_template::fill {

bool is_blank(char c);  // a space or a tab
bool is_blank_line(std::string_view line);
std::size_t skip_blanks(std::string_view line, std::size_t at);

// `text` cut at each `placeholder`, and the pieces joined again with `value` in its place.
std::vector<std::string_view> split_on(std::string_view text, std::string_view placeholder);
std::string join_with(const std::vector<std::string_view>& pieces, std::string_view value);

// Fills one placeholder line by line: `scan_line` of the reader's grammar records edits of the
// line (in order, not overlapping) or a refusal; `check_line` sees the line as filled.
class LineFiller {
  public:
    LineFiller(std::string_view placeholder, std::string_view value);
    virtual ~LineFiller() = default;
    LineFiller(const LineFiller&) = delete;
    LineFiller& operator=(const LineFiller&) = delete;

    // `content` with the placeholder filled; fails with `Validation` "<placeholder> cannot be
    // filled on line <n>: <why>" (never the value). A text that ends a line with a lone CR, NEL,
    // U+2028 or U+2029 is refused: YAML readers break lines there, env readers and this filler
    // do not.
    error::Result<std::string> run(std::string_view content);

  protected:
    struct Edit {
        std::size_t begin;
        std::size_t end;
        std::string text;
    };

    virtual void scan_line(std::string_view line) = 0;
    virtual void check_line(std::string_view /*line*/, std::string_view /*filled*/) {}

    [[nodiscard]] bool holds(std::string_view text) const;
    void refuse(std::string_view why);
    void edit(std::size_t begin, std::size_t end, std::string text);

    // Checks every placement makes; false (with the refusal) when the value cannot go there.
    bool value_is_text();
    // Checks for a value that goes in as it is, where there are no escapes: text without a line
    // break of any reader and without control characters.
    bool value_stands_raw();

    // A comment from `at` to the line's end: the value as it is.
    void place_in_comment(std::string_view line, std::size_t at);
    // Text of no shape the grammar knows: only a word (letters, digits, '.', '_', '-') goes in.
    void place_word(std::string_view line, std::size_t begin, std::size_t end);

    // `text` with the value as it is in place of each placeholder.
    [[nodiscard]] std::string with_value(std::string_view text) const;

    // The next line after the current one that is not blank, or none.
    [[nodiscard]] std::optional<std::string_view> next_content_line() const;

    const std::string_view m_placeholder;
    const std::string_view m_value;
    const bool m_is_text;
    const bool m_has_line_break;
    const bool m_printable;
    std::vector<Edit> m_edits;  // of the current line

  private:
    struct Line {
        std::string_view body;
        std::string_view ending;
    };

    void split_lines(std::string_view content);

    std::vector<Line> m_lines;
    std::size_t m_line = 0;
    std::optional<std::string> m_refusal;
};

// `content` with `placeholder` filled by `value` as YAML readers take the text (Compose files),
// or as env-file readers do (`env::is_env_text`).
[[nodiscard]] error::Result<std::string> fill_yaml(std::string_view content,
                                                   std::string_view placeholder,
                                                   std::string_view value);
[[nodiscard]] error::Result<std::string> fill_env(std::string_view content,
                                                  std::string_view placeholder,
                                                  std::string_view value);

}  // namespace corlen::compose_template::fill
