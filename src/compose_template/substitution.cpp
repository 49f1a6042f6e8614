#include "compose_template/substitution.hpp"

#include <algorithm>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "compose_template/yaml_text.hpp"
#include "infra/files.hpp"
#include "infra/text.hpp"

namespace corlen::compose_template {
namespace {

constexpr std::size_t npos = std::string_view::npos;

// Where the lines of a multi-line scalar are joined, the blanks at their ends are dropped: an empty
// value at a line's end would take the text's own blank there along.
constexpr std::string_view k_empty_at_line_edge =
    "an empty value there would change how the lines of a multi-line scalar are joined";

// YAML readers take an implicit key of at most 1024 characters; a byte is at most a character.
constexpr std::size_t k_key_max_bytes = 1024;

bool is_upper_word(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The length of the placeholder that starts at `at` in `text`, or 0.
std::size_t placeholder_length_at(std::string_view text, std::size_t at) {
    if (!text.substr(at).starts_with("{{")) {
        return 0;
    }
    std::size_t end = at + 2;
    while (end < text.size() && is_upper_word(text[end])) {
        ++end;
    }
    return end > at + 2 && text.substr(end).starts_with("}}") ? end + 2 - at : 0;
}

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

// Where the text from `begin` to `end` ends without the blanks at its end.
std::size_t end_without_blanks(std::string_view line, std::size_t begin, std::size_t end) {
    while (end > begin && is_blank(line[end - 1])) {
        --end;
    }
    return end;
}

// Spaces only: YAML indents with nothing else.
std::size_t indentation(std::string_view line) {
    const auto first = line.find_first_not_of(' ');
    return first == npos ? line.size() : first;
}

bool is_flow_indicator(char c) {
    return c == ',' || c == '[' || c == ']' || c == '{' || c == '}';
}

// Whether the character at `at` ends a token: a blank or the line's end.
bool blank_or_end(std::string_view line, std::size_t at) {
    return at >= line.size() || is_blank(line[at]);
}

bool is_env_key_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '.';
}

// "KEY=value" from the line's start.
bool is_env_line(std::string_view line) {
    if (line.empty() || !((line[0] >= 'A' && line[0] <= 'Z') ||
                          (line[0] >= 'a' && line[0] <= 'z') || line[0] == '_')) {
        return false;
    }
    std::size_t at = 0;
    while (at < line.size() && is_env_key_char(line[at])) {
        ++at;
    }
    return at < line.size() && line[at] == '=';
}

// What env-file readers trim and split at: Unicode white space.
bool is_env_blank(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 ||
           c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
           c == 0x202F || c == 0x205F || c == 0x3000;
}

// The code points of a well-formed text.
std::vector<char32_t> code_points(std::string_view text) {
    std::vector<char32_t> out;
    for (std::size_t at = 0; at < text.size();) {
        out.push_back(infra::next_code_point(text, at).value_or(U'\uFFFD'));
    }
    return out;
}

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
    std::string out(pieces.front());
    for (std::size_t i = 1; i < pieces.size(); ++i) {
        out.append(value);
        out.append(pieces[i]);
    }
    return out;
}

std::string as_double_quoted(const std::vector<std::string_view>& pieces, std::string_view value) {
    std::string out = "\"";
    out += yaml::double_quoted_inside(pieces.front());
    const std::string inside = yaml::double_quoted_inside(value);
    for (std::size_t i = 1; i < pieces.size(); ++i) {
        out += inside;
        out += yaml::double_quoted_inside(pieces[i]);
    }
    return out + "\"";
}

// One stretch of a line replaced by new text.
struct Edit {
    std::size_t begin;
    std::size_t end;
    std::string text;
};

// Fills one placeholder into a Compose or env text, line by line, knowing for each line where it
// stands: inside a block scalar, a quoted or plain scalar running over several lines or a flow
// collection, an env line, or a YAML line read token by token. Each scalar that holds the
// placeholder is rewritten whole, so the value stays one scalar whatever it holds.
class Filler {
  public:
    Filler(std::string_view placeholder, std::string_view value)
        : m_placeholder(placeholder),
          m_value(value),
          m_escaped(yaml::compose_escaped(value)),
          m_is_text(infra::is_valid_utf8(value)),
          m_has_line_break(yaml::has_line_break(value)),
          m_printable(yaml::all_printable(value)) {}

    error::Result<std::string> run(std::string_view content) {
        split_lines(content);
        std::string out;
        out.reserve(content.size());
        for (m_line = 0; m_line < m_lines.size(); ++m_line) {
            const std::string_view line = m_lines[m_line].body;
            m_edits.clear();
            scan_line(line);
            if (m_refusal) {
                return std::unexpected(error::Validation{fmt::format(
                    "{} cannot be filled on line {}: {}", m_placeholder, m_line + 1, *m_refusal)});
            }
            std::size_t at = 0;
            for (const Edit& edit : m_edits) {
                out.append(line.substr(at, edit.begin - at));
                out.append(edit.text);
                at = edit.end;
            }
            out.append(line.substr(at));
            out.append(m_lines[m_line].ending);
        }
        return out;
    }

  private:
    struct Line {
        std::string_view body;
        std::string_view ending;
    };

    // What runs on from the lines before.
    struct Open {
        std::optional<int> block_parent;  // in a block scalar: lines indented past this are its own
        char quote = 0;                   // in a quoted scalar: its quote
        int flow_depth = 0;               // in flow collections
        bool plain = false;               // in a plain scalar (in a flow collection when open)
        int plain_parent = -1;            // its lines are indented past this (block context)
    };

    void split_lines(std::string_view content) {
        for (std::size_t at = 0; at < content.size();) {
            auto next = content.find('\n', at);
            next = next == npos ? content.size() : next + 1;
            std::string_view line = content.substr(at, next - at);
            at = next;
            const std::size_t body = line.ends_with("\r\n") ? line.size() - 2
                                     : line.ends_with('\n') ? line.size() - 1
                                                            : line.size();
            m_lines.push_back({line.substr(0, body), line.substr(body)});
        }
    }

    [[nodiscard]] bool holds(std::string_view text) const {
        return text.find(m_placeholder) != npos;
    }

    void refuse(std::string_view why) {
        if (!m_refusal) {
            m_refusal = std::string(why);
        }
    }

    // Checks every placement makes; false (with the refusal) when the value cannot go anywhere.
    bool value_is_text() {
        if (!m_is_text) {
            refuse("its value is not valid UTF-8");
            return false;
        }
        return true;
    }

    // Checks for a value that goes in as it is, where YAML has no escapes.
    bool value_stands_raw() {
        if (!value_is_text()) {
            return false;
        }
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

    // Compose reads variables in values but not in keys: only a value gets its '$' doubled.
    [[nodiscard]] std::string_view placed_value(bool key) const {
        return key ? m_value : std::string_view(m_escaped);
    }

    void edit(std::size_t begin, std::size_t end, std::string text) {
        m_edits.push_back({begin, end, std::move(text)});
    }

    // ---- what runs over several lines

    // The next line that is not blank, or none.
    [[nodiscard]] std::optional<std::string_view> next_content_line() const {
        for (std::size_t i = m_line + 1; i < m_lines.size(); ++i) {
            if (!is_blank_line(m_lines[i].body)) {
                return m_lines[i].body;
            }
        }
        return std::nullopt;
    }

    // Whether a plain scalar of the block context that reaches this line's end goes on below.
    [[nodiscard]] bool plain_goes_on_below(int parent) const {
        const auto next = next_content_line();
        if (!next) {
            return false;
        }
        const std::size_t indent = indentation(*next);
        return (*next)[indent] != '#' && static_cast<int>(indent) > parent &&
               !(parent < 0 && is_env_line(*next));
    }

    // Whether a plain scalar of a flow collection that reaches this line's end goes on below.
    [[nodiscard]] bool flow_plain_goes_on_below() const {
        const auto next = next_content_line();
        if (!next) {
            return false;
        }
        const std::size_t at = skip_blanks(*next, 0);
        const char c = (*next)[at];
        if (c == '#' || c == ',' || c == ']' || c == '}') {
            return false;
        }
        if ((c == ':' || c == '?') &&
            (blank_or_end(*next, at + 1) || is_flow_indicator((*next)[at + 1]))) {
            return false;
        }
        return !((c == '[' || c == '{') && placeholder_length_at(*next, at) == 0);
    }

    // ---- one line

    void scan_line(std::string_view line) {
        if (m_open.block_parent) {
            if (is_blank_line(line) || static_cast<int>(indentation(line)) > *m_open.block_parent) {
                place_in_block_scalar(line);
                return;
            }
            m_open.block_parent.reset();
        }
        if (m_open.quote != 0) {
            const std::size_t end = quoted_end(line, 0, m_open.quote);
            place_in_multi_line_quoted(line, 0, end == npos ? line.size() : end, false,
                                       end != npos);
            if (end == npos) {
                return;
            }
            m_open.quote = 0;
            if (m_open.flow_depth > 0) {
                after_flow(line, scan_flow(line, end));
            } else {
                scan_trailing(line, end);
            }
            return;
        }
        if (m_open.plain) {
            continue_plain(line);
            return;
        }
        if (m_open.flow_depth > 0) {
            after_flow(line, scan_flow(line, 0));
            return;
        }
        if (is_env_line(line)) {
            place_in_env_line(line);
            return;
        }
        scan_block_line(line);
    }

    // A line of the block context: indentation, "- ", "? " and ": " markers, then a node that
    // may be a key with a value after it.
    void scan_block_line(std::string_view line) {
        std::size_t at = indentation(line);
        int parent = -1;
        bool explicit_key = false;
        for (;;) {
            if (at >= line.size()) {
                return;
            }
            const char c = line[at];
            if ((c == '-' || c == '?' || c == ':') && blank_or_end(line, at + 1)) {
                parent = static_cast<int>(at);
                explicit_key = c == '?';
                at = skip_blanks(line, at + 1);
                continue;
            }
            if (at == 0 && (line.starts_with("---") || line.starts_with("...")) &&
                blank_or_end(line, 3)) {
                at = skip_blanks(line, 3);
                continue;
            }
            break;
        }
        scan_node(line, at, parent, true, explicit_key);
    }

    // One node of the block context at `at`: properties, then a quoted or plain scalar, a flow
    // collection, a block scalar's header or an alias. `parent` is the indentation its own
    // further lines must pass; a key hands its value its own column.
    void scan_node(std::string_view line, std::size_t at, int parent, bool may_be_key,
                   bool is_key = false) {
        at = scan_properties(line, skip_blanks(line, at));
        if (at >= line.size()) {
            return;
        }
        const std::size_t start = at;
        const char c = line[at];
        if (c == '#') {
            place_in_comment(line, at);
            return;
        }
        std::size_t end = npos;
        if (c == '"' || c == '\'') {
            end = quoted_end(line, at + 1, c);
            if (end == npos) {
                place_in_multi_line_quoted(line, at, line.size(), true, false);
                m_open.quote = c;
                return;
            }
        } else if ((c == '[' || c == '{') && placeholder_length_at(line, at) == 0) {
            end = scan_flow(line, at);
            if (m_open.flow_depth > 0) {
                return;
            }
        } else if ((c == '|' || c == '>') && opens_block_scalar(line, at)) {
            m_open.block_parent = parent;
            return;
        } else if (c == '*') {
            end = name_end(line, at + 1, false);
            place_in_name(line, at + 1, end);
        } else {
            scan_block_plain(line, at, parent, may_be_key, is_key);
            return;
        }
        const std::size_t after = skip_blanks(line, end);
        const bool key = may_be_key && after < line.size() && line[after] == ':' &&
                         blank_or_end(line, after + 1);
        if (c == '"' || c == '\'') {
            place_in_quoted(line, start, end, key || is_key);
        }
        if (key) {
            scan_node(line, skip_blanks(line, after + 1), static_cast<int>(start), false);
        } else {
            scan_trailing(line, end);
        }
    }

    // A plain scalar of the block context: up to ": " (a key), " #" or the line's end.
    void scan_block_plain(std::string_view line, std::size_t at, int parent, bool may_be_key,
                          bool is_key) {
        std::size_t end = at;
        bool key = false;
        for (; end < line.size(); ++end) {
            if (line[end] == ':' && blank_or_end(line, end + 1)) {
                key = may_be_key;
                break;
            }
            if (is_blank(line[end]) && end + 1 < line.size() && line[end + 1] == '#') {
                break;
            }
        }
        const std::size_t text_end = end_without_blanks(line, at, end);
        if (key) {
            place_in_plain(line, at, text_end, true, false);
            scan_node(line, skip_blanks(line, end + 1), static_cast<int>(at), false);
            return;
        }
        if (end == line.size() && plain_goes_on_below(parent)) {
            place_in_multi_line_plain(line, at, text_end, true);
            m_open.plain = true;
            m_open.plain_parent = parent;
            return;
        }
        place_in_plain(line, at, text_end, is_key, false);
        scan_trailing(line, text_end);
    }

    // A line that goes on with a plain scalar from above.
    void continue_plain(std::string_view line) {
        if (is_blank_line(line)) {
            return;
        }
        const std::size_t at = skip_blanks(line, 0);
        if (m_open.flow_depth > 0) {
            const std::size_t end = flow_plain_end(line, at);
            const std::size_t text_end = end_without_blanks(line, at, end);
            place_in_multi_line_plain(line, at, text_end, false);
            m_open.plain = end == line.size() && flow_plain_goes_on_below();
            if (!m_open.plain) {
                after_flow(line, scan_flow(line, end));
            }
            return;
        }
        std::size_t end = at;
        while (end < line.size() &&
               !(is_blank(line[end]) && end + 1 < line.size() && line[end + 1] == '#')) {
            ++end;
        }
        const std::size_t text_end = end_without_blanks(line, at, end);
        place_in_multi_line_plain(line, at, text_end, false);
        m_open.plain = end == line.size() && plain_goes_on_below(m_open.plain_parent);
        scan_trailing(line, text_end);
    }

    // Flow collections from `at` (its '[' or '{', or inside one from a line before) to where the
    // outermost one closes (its end) or the line ends (still open). Every scalar in them is
    // placed.
    std::size_t scan_flow(std::string_view line, std::size_t at) {
        while (at < line.size()) {
            const char c = line[at];
            if (is_blank(c)) {
                ++at;
            } else if (c == '#' && (at == 0 || is_blank(line[at - 1]))) {
                place_in_comment(line, at);
                return line.size();
            } else if ((c == '[' || c == '{') && placeholder_length_at(line, at) == 0) {
                ++m_open.flow_depth;
                ++at;
            } else if (c == ']' || c == '}') {
                ++at;
                if (--m_open.flow_depth == 0) {
                    return at;
                }
            } else if (c == ',' ||
                       ((c == '?' || c == ':') && (blank_or_end(line, at + 1) ||
                                                   is_flow_indicator(line[at + 1]) || c == ':'))) {
                ++at;
            } else if (c == '&' || c == '!' || c == '*') {
                const std::size_t end = name_end(line, at + 1, true);
                place_in_name(line, at + 1, end);
                at = end;
            } else if (c == '"' || c == '\'') {
                const std::size_t end = quoted_end(line, at + 1, c);
                if (end == npos) {
                    place_in_multi_line_quoted(line, at, line.size(), true, false);
                    m_open.quote = c;
                    return line.size();
                }
                const std::size_t after = skip_blanks(line, end);
                place_in_quoted(line, at, end, after < line.size() && line[after] == ':');
                at = end;
            } else {
                const std::size_t end = flow_plain_end(line, at);
                const std::size_t text_end = end_without_blanks(line, at, end);
                if (end == line.size() && flow_plain_goes_on_below()) {
                    place_in_multi_line_plain(line, at, text_end, true);
                    m_open.plain = true;
                    return line.size();
                }
                place_in_plain(line, at, text_end, end < line.size() && line[end] == ':', true);
                at = end;
            }
        }
        return line.size();
    }

    // A plain scalar in a flow collection ends at a flow indicator, ": ", " #" or the line's
    // end; a placeholder in it is one piece of text, braces and all.
    static std::size_t flow_plain_end(std::string_view line, std::size_t at) {
        // Its first character is its own, whatever it is.
        at += std::max<std::size_t>(1, placeholder_length_at(line, at));
        while (at < line.size()) {
            const char c = line[at];
            if (const std::size_t length = placeholder_length_at(line, at); length > 0) {
                at += length;
                continue;
            }
            if (is_flow_indicator(c) ||
                (c == ':' && (blank_or_end(line, at + 1) || is_flow_indicator(line[at + 1]))) ||
                (is_blank(c) && at + 1 < line.size() && line[at + 1] == '#')) {
                return at;
            }
            ++at;
        }
        return at;
    }

    // After flow collections that closed at `at` on this line, or a line they all run through.
    void after_flow(std::string_view line, std::size_t at) {
        if (m_open.flow_depth == 0 && !m_open.plain && m_open.quote == 0) {
            scan_trailing(line, at);
        }
    }

    // What may follow a node on its line: blanks and a comment.
    void scan_trailing(std::string_view line, std::size_t at) {
        at = skip_blanks(line, at);
        if (at >= line.size()) {
            return;
        }
        if (line[at] == '#') {
            place_in_comment(line, at);
            return;
        }
        // Not YAML of any shape we know: only a word may go there.
        if (holds(line.substr(at))) {
            place_word(line, at, line.size());
        }
    }

    // Anchors and tags before a node, each followed by blanks.
    std::size_t scan_properties(std::string_view line, std::size_t at) {
        while (at < line.size() && (line[at] == '&' || line[at] == '!')) {
            const std::size_t end = name_end(line, at + 1, false);
            place_in_name(line, at + 1, end);
            at = skip_blanks(line, end);
        }
        return at;
    }

    static std::size_t name_end(std::string_view line, std::size_t at, bool in_flow) {
        while (at < line.size() && !is_blank(line[at]) &&
               !(in_flow && is_flow_indicator(line[at]) && placeholder_length_at(line, at) == 0)) {
            at += std::max<std::size_t>(1, placeholder_length_at(line, at));
        }
        return at;
    }

    // "|" or ">" at `at` with its indicators, then nothing but blanks and a comment.
    bool opens_block_scalar(std::string_view line, std::size_t at) {
        std::size_t end = at + 1;
        while (end < line.size() &&
               (line[end] == '-' || line[end] == '+' || (line[end] >= '0' && line[end] <= '9'))) {
            ++end;
        }
        const std::size_t rest = skip_blanks(line, end);
        if (rest < line.size() && !(line[rest] == '#' && rest > end)) {
            return false;
        }
        if (rest < line.size()) {
            place_in_comment(line, rest);
        }
        return true;
    }

    // The end of a quoted scalar whose inside starts at `from`: one past its closing quote, or
    // none when it goes on past the line.
    static std::size_t quoted_end(std::string_view line, std::size_t from, char quote) {
        for (std::size_t i = from; i < line.size(); ++i) {
            if (quote == '"' && line[i] == '\\') {
                ++i;
            } else if (line[i] == quote) {
                if (quote == '\'' && i + 1 < line.size() && line[i + 1] == '\'') {
                    ++i;
                } else {
                    return i + 1;
                }
            }
        }
        return npos;
    }

    // ---- placing the value

    // A plain scalar on one line, a key or a value, rewritten whole: plain when it reads back as
    // the same text, else double-quoted.
    void place_in_plain(std::string_view line, std::size_t begin, std::size_t end, bool key,
                        bool in_flow) {
        const std::string_view scalar = line.substr(begin, end - begin);
        if (!holds(scalar) || !value_is_text()) {
            return;
        }
        const std::string_view value = placed_value(key);
        const auto pieces = split_on(scalar, m_placeholder);
        std::string plain = join_with(pieces, value);
        std::string text = yaml::stays_plain(plain, m_value, in_flow)
                               ? std::move(plain)
                               : as_double_quoted(pieces, value);
        if (key && text.size() > k_key_max_bytes) {
            refuse("its value makes the key longer than YAML allows");
            return;
        }
        edit(begin, end, std::move(text));
    }

    // A quoted scalar on one line: a double-quoted one takes the value escaped; a single-quoted
    // one keeps its style unless the value needs escapes, then it becomes double-quoted.
    void place_in_quoted(std::string_view line, std::size_t begin, std::size_t end, bool key) {
        const std::string_view scalar = line.substr(begin, end - begin);
        if (!holds(scalar) || !value_is_text()) {
            return;
        }
        const std::string_view value = placed_value(key);
        const std::string_view inside = scalar.substr(1, scalar.size() - 2);
        std::string text;
        if (scalar.front() == '"') {
            text =
                "\"" + replace_all(inside, m_placeholder, yaml::double_quoted_inside(value)) + "\"";
        } else {
            const std::string unquoted = replace_all(inside, "''", "'");
            const auto pieces = split_on(unquoted, m_placeholder);
            text = m_printable ? "'" + replace_all(join_with(pieces, value), "'", "''") + "'"
                               : as_double_quoted(pieces, value);
        }
        if (key && text.size() > k_key_max_bytes) {
            refuse("its value makes the key longer than YAML allows");
            return;
        }
        edit(begin, end, std::move(text));
    }

    // One line's part of a quoted scalar over several lines (from its opening quote on the
    // `first` line, to its closing quote when it `closes` here), whose style cannot change: the
    // blanks at a line's ends are folded away and a blank line inside stands for a line break, so
    // a double-quoted one takes the value's blanks escaped and a single-quoted one, which has no
    // escapes, takes only a value that survives as it is.
    void place_in_multi_line_quoted(std::string_view line, std::size_t begin, std::size_t end,
                                    bool first, bool closes) {
        const std::string_view part = line.substr(begin, end - begin);
        if (!holds(part) || !value_is_text()) {
            return;
        }
        const char quote = first ? part.front() : m_open.quote;
        const std::string_view before = part.substr(0, part.find(m_placeholder));
        const std::string_view after =
            part.substr(part.rfind(m_placeholder) + m_placeholder.size());
        const bool at_line_start = !first && is_blank_line(before);
        const bool at_line_end = !closes && is_blank_line(after);
        if (m_value.empty() && (at_line_start || at_line_end)) {
            refuse(k_empty_at_line_edge);
            return;
        }
        std::string text;
        if (quote == '"') {
            text = replace_all(part, m_placeholder, yaml::double_quoted_inside(m_escaped, true));
        } else {
            if (!m_printable || (at_line_start && !m_value.empty() && is_blank(m_value.front())) ||
                (at_line_end && !m_value.empty() && is_blank(m_value.back()))) {
                refuse("its value needs quoting inside a multi-line scalar");
                return;
            }
            text = replace_all(part, m_placeholder, replace_all(m_escaped, "'", "''"));
        }
        if (!first && !closes && is_blank_line(text)) {
            refuse("its value would leave a line of a multi-line scalar empty");
            return;
        }
        edit(begin, end, std::move(text));
    }

    // One line's part of a plain scalar over several lines: its lines are folded, so only a
    // word goes in, and the line must keep some text.
    void place_in_multi_line_plain(std::string_view line, std::size_t begin, std::size_t end,
                                   bool first) {
        const std::string_view part = line.substr(begin, end - begin);
        if (!holds(part) || !value_is_text()) {
            return;
        }
        std::string text = replace_all(part, m_placeholder, m_value);
        if (!yaml::is_word(m_value) || (first && text.starts_with('-'))) {
            refuse("its value would need quoting inside a multi-line scalar");
            return;
        }
        if (m_value.empty() && (part.starts_with(m_placeholder) || part.ends_with(m_placeholder))) {
            refuse(k_empty_at_line_edge);
            return;
        }
        if (is_blank_line(text)) {
            refuse("its value would leave a line of a multi-line scalar empty");
            return;
        }
        edit(begin, end, std::move(text));
    }

    // A line of a block scalar: no escapes there, so the value goes in as it is, '$' doubled,
    // and must be printable text that neither moves the line's indentation nor empties it.
    void place_in_block_scalar(std::string_view line) {
        if (!holds(line) || !value_stands_raw()) {
            return;
        }
        const bool at_content_start = line.substr(indentation(line)).starts_with(m_placeholder);
        if (at_content_start && !m_value.empty() && is_blank(m_value.front())) {
            refuse("its value would start a line of a block scalar with a blank");
            return;
        }
        std::string text = replace_all(line, m_placeholder, m_escaped);
        if (is_blank_line(text)) {
            refuse("its value would leave a line of a block scalar empty");
            return;
        }
        edit(0, line.size(), std::move(text));
    }

    // A comment: the value as it is, on the line.
    void place_in_comment(std::string_view line, std::size_t at) {
        if (!holds(line.substr(at)) || !value_stands_raw()) {
            return;
        }
        edit(at, line.size(), replace_all(line.substr(at), m_placeholder, m_value));
    }

    // An anchor, tag or alias name: letters, digits, '-' and '_'.
    void place_in_name(std::string_view line, std::size_t begin, std::size_t end) {
        const std::string_view name = line.substr(begin, end - begin);
        if (!holds(name)) {
            return;
        }
        std::string text = replace_all(name, m_placeholder, m_value);
        if (!yaml::is_name(m_value) || !yaml::is_name(text)) {
            refuse("its value would need quoting there");
            return;
        }
        edit(begin, end, std::move(text));
    }

    void place_word(std::string_view line, std::size_t begin, std::size_t end) {
        if (!yaml::is_word(m_value)) {
            refuse("its value would need quoting there");
            return;
        }
        edit(begin, end, replace_all(line.substr(begin, end - begin), m_placeholder, m_value));
    }

    // "KEY=value" as docker-compose, Compose 2 and the deployment's own reader take it: an
    // unquoted value loses the blanks at its ends and a comment after " #", a value starting
    // with a quote is read as quoted, and "$" before a name or brace names a variable. A value
    // that would be read otherwise is refused: no escape works for all of them.
    void place_in_env_line(std::string_view line) {
        const std::size_t equals = line.find('=');
        const std::string_view text = line.substr(equals + 1);
        if (!holds(text) || !value_stands_raw()) {
            return;
        }
        const std::size_t lead = skip_blanks(text, 0);
        const char quote =
            lead < text.size() && (text[lead] == '"' || text[lead] == '\'') ? text[lead] : 0;
        const auto value = code_points(m_value);
        const auto pieces = split_on(text, m_placeholder);
        for (std::size_t i = 1; i < pieces.size(); ++i) {
            const EnvSpot spot{.before = pieces[i - 1],
                               .after = pieces[i],
                               .quote = quote,
                               .at_start = i == 1 && is_blank_line(pieces.front()),
                               .at_end = i + 1 == pieces.size() && is_blank_line(pieces.back())};
            if (const auto why = env_refusal(value, spot)) {
                refuse(*why);
                return;
            }
        }
        edit(equals + 1, line.size(), join_with(pieces, m_value));
    }

    // Where a value stands in an env line's value.
    struct EnvSpot {
        std::string_view before;  // the line's text before it, from the previous value on
        std::string_view after;   // and after it, to the next value
        char quote;               // the quote the line's value opens with, or 0
        bool at_start;            // nothing but blanks before it
        bool at_end;              // nothing but blanks after it
    };

    static bool names_variable(char32_t next) {
        return next == '{' || next == '$' || next == '_' || (next >= 'A' && next <= 'Z') ||
               (next >= 'a' && next <= 'z');
    }

    // Why `value`, standing at `spot`, would not read back as typed.
    [[nodiscard]] static std::optional<std::string_view> env_refusal(
        const std::vector<char32_t>& value, const EnvSpot& spot) {
        const char32_t next = spot.after.empty() ? U'\0' : static_cast<char32_t>(spot.after[0]);
        const bool dollar_before = spot.before.ends_with('$');
        for (std::size_t i = 0; i < value.size(); ++i) {
            if ((value[i] == '$' && names_variable(i + 1 < value.size() ? value[i + 1] : next)) ||
                (i == 0 && dollar_before && names_variable(value[0]))) {
                return "its value holds \"$\" before a name or brace, which an env file reads as "
                       "a variable";
            }
            if (spot.quote != 0 &&
                (value[i] == static_cast<char32_t>(spot.quote) || value[i] == '\\')) {
                return "its value holds a quote or backslash, which ends or escapes the env "
                       "file's quoting";
            }
        }
        if (spot.quote != 0 || value.empty()) {
            return std::nullopt;
        }
        if (spot.at_start && (is_env_blank(value.front()) || value.front() == '"' ||
                              value.front() == '\'' || value.front() == '#')) {
            return "its value starts with a blank, a quote or \"#\", which an env file does not "
                   "keep";
        }
        if (spot.at_end && is_env_blank(value.back())) {
            return "its value ends with a blank, which an env file does not keep";
        }
        const bool blank_before = !spot.before.empty() && is_blank(spot.before.back());
        for (std::size_t i = 0; i < value.size(); ++i) {
            if (value[i] == '#' && (i == 0 ? blank_before : is_env_blank(value[i - 1]))) {
                return "its value holds \" #\", which an env file reads as a comment";
            }
        }
        if (is_env_blank(value.back()) && spot.after.starts_with('#')) {
            return "its value holds \" #\", which an env file reads as a comment";
        }
        return std::nullopt;
    }

    std::string_view m_placeholder;
    std::string_view m_value;
    std::string m_escaped;  // the value with '$' doubled, for YAML
    bool m_is_text;
    bool m_has_line_break;
    bool m_printable;

    std::vector<Line> m_lines;
    std::size_t m_line = 0;
    Open m_open;
    std::vector<Edit> m_edits;
    std::optional<std::string> m_refusal;
};

// How many times `needle` stands in `text`.
std::size_t count_of(std::string_view text, std::string_view needle) {
    std::size_t count = 0;
    for (std::size_t at = text.find(needle); at != npos;
         at = text.find(needle, at + needle.size())) {
        ++count;
    }
    return count;
}

error::AppError too_large() {
    return error::Validation{fmt::format("The filled text would be larger than {} MiB",
                                         infra::k_state_file_max_bytes >> 20)};
}

}  // namespace

error::Result<std::string> substitute_variables(std::string_view content,
                                                const TemplateVariables& variables) {
    if (!infra::is_valid_utf8(content)) {
        return std::unexpected(error::Validation{"The text is not valid UTF-8"});
    }
    if (content.size() > infra::k_state_file_max_bytes) {
        return std::unexpected(too_large());
    }
    std::string text(content);
    for (const auto& [key, member] : TEMPLATE_VARIABLES) {
        const std::string placeholder = placeholder_of(key);
        const std::string& value = variables.*member;
        const std::size_t count = count_of(text, placeholder);
        if (count == 0) {
            continue;
        }
        // Escapes only add to a value: refuse before building what could not be kept.
        if (value.size() > placeholder.size() &&
            (value.size() - placeholder.size()) >
                (infra::k_state_file_max_bytes - text.size()) / count) {
            return std::unexpected(too_large());
        }
        auto filled = Filler(placeholder, value).run(text);
        if (!filled) {
            return std::unexpected(std::move(filled.error()));
        }
        if (filled->size() > infra::k_state_file_max_bytes) {
            return std::unexpected(too_large());
        }
        text = std::move(*filled);
    }
    return text;
}

std::string compose_scalar(std::string_view value) {
    const std::string escaped = yaml::compose_escaped(value);
    return yaml::stays_plain(escaped, value, false)
               ? escaped
               : "\"" + yaml::double_quoted_inside(escaped) + "\"";
}

std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
    std::string out;
    std::size_t at = 0;
    for (std::size_t found; (found = text.find(from, at)) != npos;) {
        out.append(text.substr(at, found - at));
        out.append(to);
        at = found + from.size();
    }
    out.append(text.substr(at));
    return out;
}

std::optional<std::string> first_unfilled_placeholder(std::string_view text) {
    for (std::size_t at = text.find("{{"); at != npos; at = text.find("{{", at + 1)) {
        if (const std::size_t length = placeholder_length_at(text, at); length > 0) {
            return std::string(text.substr(at, length));
        }
    }
    return std::nullopt;
}

}  // namespace corlen::compose_template
