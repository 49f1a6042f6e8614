/*
 * Replaces a placeholder line by line for the fillers derived from `LineFiller`. `run` splits the
 * content, then has `scan_line` record edits or a refusal for each line; it applies the edits and
 * passes the old and new line to `check_line`. The first refusal ends the run with an error and no
 * partial text. Lines and refusal are not reset between runs, so an object serves one run.
 */
#include "compose_template/line_filler.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "compose_template/yaml_text.hpp"
#include "infra/text.hpp"

namespace corlen::compose_template::fill {
namespace {

constexpr std::size_t npos = std::string_view::npos;
constexpr std::string_view k_byte_order_mark = "\xEF\xBB\xBF";

// Where `content` has a line break other than LF and CR LF, or npos.
std::size_t other_line_break(std::string_view content) {
    for (std::size_t at = 0; at < content.size(); ++at) {
        const std::string_view rest = content.substr(at);
        // The byte sequences are NEL, U+2028 and U+2029 in UTF-8. A CR passes only directly before
        // an LF, so one at the very end of the text is reported.
        if ((content[at] == '\r' && !rest.starts_with("\r\n")) || rest.starts_with("\xC2\x85") ||
            rest.starts_with("\xE2\x80\xA8") || rest.starts_with("\xE2\x80\xA9")) {
            return at;
        }
    }
    return npos;
}

}  // namespace

// Narrower than `env::is_blank`, which also takes Unicode spaces: a line holding just U+00A0 is
// not blank to `is_blank_line`.
bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

bool is_blank_line(std::string_view line) {
    return line.find_first_not_of(" \t") == npos;
}

std::size_t skip_blanks(std::string_view line, std::size_t at) {
    while (at < line.size() && is_blank(line[at])) {
        ++at;
    }
    return at;
}

// n placeholders give n + 1 pieces, empty ones included, so the result is never empty and
// `join_with` can take its front. `placeholder` must not be empty, as it would then be found at
// the same position forever.
std::vector<std::string_view> split_on(std::string_view text, std::string_view placeholder) {
    std::vector<std::string_view> pieces;
    std::size_t at = 0;
    for (std::size_t found; (found = text.find(placeholder, at)) != npos;) {
        pieces.push_back(text.substr(at, found - at));
        at = found + placeholder.size();
    }
    pieces.push_back(text.substr(at));
    return pieces;
}

std::string join_with(const std::vector<std::string_view>& pieces, std::string_view value) {
    // The value is appended without being searched, so a value that itself contains the
    // placeholder is not expanded again.
    std::string out(pieces.front());
    for (std::size_t i = 1; i < pieces.size(); ++i) {
        out.append(value);
        out.append(pieces[i]);
    }
    return out;
}

// The value is the same for each line, so it is examined once here. Nothing is refused yet; that
// waits until a scan needs the value.
LineFiller::LineFiller(std::string_view placeholder, std::string_view value)
    : m_placeholder(placeholder),
      m_value(value),
      m_is_text(infra::is_valid_utf8(value)),
      m_has_line_break(yaml::has_line_break(value)),
      m_printable(yaml::all_printable(value)) {}

error::Result<std::string> LineFiller::run(std::string_view content) {
    const auto refusal = [&](std::size_t line, std::string_view why) {
        return std::unexpected(error::Validation{
            fmt::format("{} cannot be filled on line {}: {}", m_placeholder, line, why)});
    };
    if (const std::size_t at = other_line_break(content); at != npos) {
        return refusal(std::ranges::count(content.substr(0, at), '\n') + 1,
                       "the text ends a line with a lone CR, NEL, U+2028 or U+2029");
    }
    // Every reader skips a byte order mark before the text.
    const std::string_view mark = content.starts_with(k_byte_order_mark) ? k_byte_order_mark : "";
    split_lines(content.substr(mark.size()));
    // The mark was kept away from the scan, where it would count as part of the first line, and is
    // put back here.
    std::string out(mark);
    out.reserve(content.size());
    std::string filled;
    for (m_line = 0; m_line < m_lines.size(); ++m_line) {
        const std::string_view line = m_lines[m_line].body;
        m_edits.clear();
        scan_line(line);
        if (!m_refusal && !m_edits.empty()) {
            filled.clear();
            std::size_t at = 0;
            // Edits must be in ascending order and must not overlap, since `at` only moves forward
            // through the original line. For "A={{X}}" with the edit 2 to 7, "A=" is copied, the
            // new text follows and nothing is left after it.
            for (const Edit& edit : m_edits) {
                filled.append(line.substr(at, edit.begin - at));
                filled.append(edit.text);
                at = edit.end;
            }
            filled.append(line.substr(at));
            check_line(line, filled);
        }
        // Tested after `check_line`, so a refusal raised there stops the line from being written,
        // just as one from the scan does.
        if (m_refusal) {
            return refusal(m_line + 1, *m_refusal);
        }
        // `filled` may still hold an earlier line's text, so it is used only when this line has
        // edits. The ending is copied as it was, which keeps mixed LF and CR LF files intact.
        out.append(m_edits.empty() ? line : std::string_view(filled));
        out.append(m_lines[m_line].ending);
    }
    return out;
}

void LineFiller::split_lines(std::string_view content) {
    for (std::size_t at = 0; at < content.size();) {
        auto next = content.find('\n', at);
        next = next == npos ? content.size() : next + 1;
        std::string_view line = content.substr(at, next - at);
        at = next;
        // The ending is "\r\n", "\n" or, for a last line without a break, empty. A final line
        // break adds no further empty line, and empty content gives no lines.
        const std::size_t body = line.ends_with("\r\n") ? line.size() - 2
                                 : line.ends_with('\n') ? line.size() - 1
                                                        : line.size();
        m_lines.push_back({line.substr(0, body), line.substr(body)});
    }
}

bool LineFiller::holds(std::string_view text) const {
    return text.find(m_placeholder) != npos;
}

void LineFiller::refuse(std::string_view why) {
    // The first reason is kept, so later checks on the same line cannot replace it.
    if (!m_refusal) {
        m_refusal = std::string(why);
    }
}

void LineFiller::edit(std::size_t begin, std::size_t end, std::string text) {
    m_edits.push_back({begin, end, std::move(text)});
}

bool LineFiller::value_is_text() {
    if (!m_is_text) {
        refuse("its value is not valid UTF-8");
        return false;
    }
    return true;
}

bool LineFiller::value_stands_raw() {
    if (!value_is_text()) {
        return false;
    }
    // The order of these tests decides which reason the user sees when a value fails several of
    // them.
    if (m_has_line_break) {
        refuse("its value holds a line break");
        return false;
    }
    if (!m_printable) {
        refuse("its value holds a control character");
        return false;
    }
    return true;
}

void LineFiller::place_in_comment(std::string_view line, std::size_t at) {
    // A line break in the value would put its remainder on a new line, outside the comment, so the
    // raw checks apply here too.
    if (!holds(line.substr(at)) || !value_stands_raw()) {
        return;
    }
    edit(at, line.size(), with_value(line.substr(at)));
}

void LineFiller::place_word(std::string_view line, std::size_t begin, std::size_t end) {
    // Does not test whether the range holds the placeholder; callers do that first, or a word
    // without one could be refused.
    if (!yaml::is_word(m_value)) {
        refuse("its value would need quoting there");
        return;
    }
    edit(begin, end, with_value(line.substr(begin, end - begin)));
}

std::string LineFiller::with_value(std::string_view text) const {
    return join_with(split_on(text, m_placeholder), m_value);
}

std::optional<std::string_view> LineFiller::next_content_line() const {
    // Looks at the lines as they were split, so a placeholder further down is still unfilled in
    // the answer. Comment lines count as content.
    for (std::size_t i = m_line + 1; i < m_lines.size(); ++i) {
        if (!is_blank_line(m_lines[i].body)) {
            return m_lines[i].body;
        }
    }
    return std::nullopt;
}

}  // namespace corlen::compose_template::fill
