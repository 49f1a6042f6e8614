// Filling a placeholder into YAML, knowing for each line where it stands: inside a block scalar, a
// quoted or plain scalar running over several lines or a flow collection, or a line of the block
// context read token by token. Each scalar that holds the placeholder is rewritten whole, so the
// value stays one scalar whatever it holds.
#include <algorithm>
#include <utility>

#include "compose_template/line_filler.hpp"
#include "compose_template/substitution.hpp"
#include "compose_template/templates.hpp"
#include "compose_template/yaml_text.hpp"
#include "infra/text.hpp"

namespace corlen::compose_template::fill {
namespace {

constexpr std::size_t npos = std::string_view::npos;

// Where the lines of a multi-line scalar are joined, the blanks at their ends are dropped: an empty
// value at a line's end would take the text's own blank there along.
constexpr std::string_view k_empty_at_line_edge =
    "an empty value there would change how the lines of a multi-line scalar are joined";

constexpr std::string_view k_escaped_by_template =
    "the backslash before it would escape its value's first character";

// A node tagged "!" is resolved by its text even when quoted (PyYAML).
constexpr std::string_view k_resolved_under_tag =
    "its value would not stay a string under the tag \"!\"";

// YAML readers take an implicit key of at most 1024 characters from its first property to its
// ':'.
constexpr std::size_t k_key_max_characters = 1024;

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

// Where the text from `begin` to `end` ends without the blanks at its end.
std::size_t end_without_blanks(std::string_view line, std::size_t begin, std::size_t end) {
    while (end > begin && is_blank(line[end - 1])) {
        --end;
    }
    return end;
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

// Whether an odd run of backslashes ends `text`: then they escape what follows.
bool ends_in_escape(std::string_view text) {
    const std::size_t last = text.find_last_not_of('\\');
    const std::size_t run = last == npos ? text.size() : text.size() - last - 1;
    return run % 2 == 1;
}

std::size_t code_point_count(std::string_view text) {
    return static_cast<std::size_t>(std::ranges::count_if(
        text, [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

class YamlFiller final : public LineFiller {
  public:
    YamlFiller(std::string_view placeholder, std::string_view value)
        : LineFiller(placeholder, value), m_escaped(yaml::compose_escaped(value)) {}

  private:
    // One flow collection open around the scanner.
    struct FlowLevel {
        char open;                  // '[' or '{'
        bool after_colon = false;   // its current entry is past its ':'
        bool explicit_key = false;  // its current entry opened with '?'
    };

    // What runs on from the lines before.
    struct Open {
        std::optional<int> block_parent;  // in a block scalar: lines indented past this are its own
        bool block_nonspecific = false;   // that block scalar is tagged "!"
        char quote = 0;                   // in a quoted scalar: its quote
        std::vector<FlowLevel> flow;      // in flow collections
        bool plain = false;               // in a plain scalar (in a flow collection when open)
        int plain_parent = -1;            // its lines are indented past this (block context)
    };

    // An implicit key of the current line: from its first property to its ':'.
    struct KeySpan {
        std::size_t begin;
        std::size_t colon;
    };

    // Compose reads variables in values but not in keys: only a value gets its '$' doubled.
    [[nodiscard]] std::string_view placed_value(bool key) const {
        return key ? m_value : std::string_view(m_escaped);
    }

    // The non-specific tag "!" seen before the node to come, which that node takes.
    bool take_nonspecific() { return std::exchange(m_tag_pending, false); }

    // ---- what runs over several lines

    // Whether a plain scalar of the block context that reaches this line's end goes on below.
    [[nodiscard]] bool plain_goes_on_below(int parent) const {
        const auto next = next_content_line();
        if (!next) {
            return false;
        }
        const std::size_t indent = indentation(*next);
        return (*next)[indent] != '#' && static_cast<int>(indent) > parent &&
               !yaml::starts_with_document_marker(*next);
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

    void scan_line(std::string_view line) override {
        m_key_spans.clear();
        if (m_open.block_parent) {
            if (is_blank_line(line) ||
                (static_cast<int>(indentation(line)) > *m_open.block_parent &&
                 !yaml::starts_with_document_marker(line))) {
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
            if (!m_open.flow.empty()) {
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
        if (!m_open.flow.empty()) {
            after_flow(line, scan_flow(line, 0));
            return;
        }
        scan_block_line(line);
    }

    // The filled line as a whole: its implicit keys within YAML's bound, and no document marker
    // at its start that the template did not have.
    void check_line(std::string_view line, std::string_view filled) override {
        for (const KeySpan& span : m_key_spans) {
            std::size_t length = code_point_count(line.substr(span.begin, span.colon - span.begin));
            bool touched = false;
            for (const Edit& edit : m_edits) {
                if (edit.begin >= span.begin && edit.end <= span.colon) {
                    touched = true;
                    length = length -
                             code_point_count(line.substr(edit.begin, edit.end - edit.begin)) +
                             code_point_count(edit.text);
                }
            }
            if (touched && length > k_key_max_characters) {
                refuse("its value makes the key longer than YAML allows");
                return;
            }
        }
        if (yaml::starts_with_document_marker(filled) && !yaml::starts_with_document_marker(line)) {
            refuse("its value would start a line with a document marker");
        }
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
                // A tag on the line before is the collection's, not its entry's.
                m_tag_pending = false;
                continue;
            }
            if (at == 0 && yaml::starts_with_document_marker(line)) {
                at = skip_blanks(line, 3);
                continue;
            }
            break;
        }
        scan_node(line, at, parent, true, explicit_key);
    }

    // One node of the block context at `at`: properties, then a quoted or plain scalar, a flow
    // collection, a block scalar's header or an alias. `parent` is the indentation its own
    // further lines must pass; a key hands its value its own column. `is_key`: the node is an
    // explicit key.
    void scan_node(std::string_view line, std::size_t at, int parent, bool may_be_key,
                   bool is_key = false) {
        const std::size_t node_start = skip_blanks(line, at);
        at = scan_properties(line, node_start);
        if (at >= line.size()) {
            return;  // the properties are those of a node on a line below
        }
        const std::size_t start = at;
        const char c = line[at];
        if (c == '#') {
            place_in_comment(line, at);
            return;
        }
        const bool nonspecific = take_nonspecific();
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
            if (!m_open.flow.empty()) {
                return;
            }
        } else if ((c == '|' || c == '>') && opens_block_scalar(line, at)) {
            m_open.block_parent = parent;
            m_open.block_nonspecific = nonspecific;
            return;
        } else if (c == '*') {
            end = name_end(line, at + 1, false);
            place_in_name(line, at + 1, end);
        } else {
            scan_block_plain(line, at, parent, may_be_key, is_key, node_start, nonspecific);
            return;
        }
        const std::size_t after = skip_blanks(line, end);
        const bool key = may_be_key && after < line.size() && line[after] == ':' &&
                         blank_or_end(line, after + 1);
        if (key) {
            m_key_spans.push_back({node_start, after});
        }
        if (c == '"' || c == '\'') {
            place_in_quoted(line, start, end, key || is_key, nonspecific);
        }
        if (key) {
            scan_node(line, skip_blanks(line, after + 1), static_cast<int>(start), false);
        } else {
            scan_trailing(line, end);
        }
    }

    // A plain scalar of the block context: up to ": " (a key), " #" or the line's end.
    void scan_block_plain(std::string_view line, std::size_t at, int parent, bool may_be_key,
                          bool is_key, std::size_t node_start, bool nonspecific) {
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
            m_key_spans.push_back({node_start, end});
            place_in_plain(line, at, text_end, true, false, nonspecific);
            scan_node(line, skip_blanks(line, end + 1), static_cast<int>(at), false);
            return;
        }
        if (end == line.size() && plain_goes_on_below(parent)) {
            place_in_multi_line_plain(line, at, text_end, true);
            m_open.plain = true;
            m_open.plain_parent = parent;
            return;
        }
        place_in_plain(line, at, text_end, is_key, false, nonspecific);
        scan_trailing(line, text_end);
    }

    // A line that goes on with a plain scalar from above.
    void continue_plain(std::string_view line) {
        if (is_blank_line(line)) {
            return;
        }
        const std::size_t at = skip_blanks(line, 0);
        if (!m_open.flow.empty()) {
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
    // placed, as a key where it stands as one: before a ':', after a '?', or as an entry of a
    // mapping that has no ':'.
    std::size_t scan_flow(std::string_view line, std::size_t at) {
        std::size_t node_start = npos;  // where the properties of the node to come start
        while (at < line.size()) {
            const char c = line[at];
            if (is_blank(c)) {
                ++at;
            } else if (c == '#' && (at == 0 || is_blank(line[at - 1]))) {
                place_in_comment(line, at);
                return line.size();
            } else if ((c == '[' || c == '{') && placeholder_length_at(line, at) == 0) {
                m_open.flow.push_back({c});
                m_tag_pending = false;
                node_start = npos;
                ++at;
            } else if (c == ']' || c == '}') {
                ++at;
                m_open.flow.pop_back();
                if (m_open.flow.empty()) {
                    return at;
                }
            } else if (c == ',') {
                m_open.flow.back() = {m_open.flow.back().open};
                m_tag_pending = false;
                node_start = npos;
                ++at;
            } else if ((c == '?' || c == ':') && (blank_or_end(line, at + 1) ||
                                                  is_flow_indicator(line[at + 1]) || c == ':')) {
                m_open.flow.back().explicit_key = c == '?';
                m_open.flow.back().after_colon = c == ':';
                ++at;
            } else if (c == '&' || c == '!') {
                const std::size_t end = name_end(line, at + 1, true);
                place_in_name(line, at + 1, end);
                m_tag_pending = m_tag_pending || (c == '!' && end == at + 1);
                node_start = node_start == npos ? at : node_start;
                at = end;
            } else if (c == '*') {
                const std::size_t end = name_end(line, at + 1, true);
                place_in_name(line, at + 1, end);
                at = end;
            } else {
                at = scan_flow_scalar(line, at, node_start == npos ? at : node_start);
                node_start = npos;
                if (at == npos) {
                    return line.size();
                }
            }
        }
        return line.size();
    }

    // A scalar of a flow collection at `at`, whose properties start at `node_start`: where the
    // scan goes on, or npos when it runs on to the lines below.
    std::size_t scan_flow_scalar(std::string_view line, std::size_t at, std::size_t node_start) {
        const FlowLevel level = m_open.flow.back();
        const bool nonspecific = take_nonspecific();
        const char c = line[at];
        std::size_t end = npos;
        std::size_t colon = npos;  // of an implicit key
        if (c == '"' || c == '\'') {
            end = quoted_end(line, at + 1, c);
            if (end == npos) {
                place_in_multi_line_quoted(line, at, line.size(), true, false);
                m_open.quote = c;
                return npos;
            }
            const std::size_t after = skip_blanks(line, end);
            colon = after < line.size() && line[after] == ':' ? after : npos;
        } else {
            end = flow_plain_end(line, at);
            if (end == line.size() && flow_plain_goes_on_below()) {
                place_in_multi_line_plain(line, at, end_without_blanks(line, at, end), true);
                m_open.plain = true;
                return npos;
            }
            colon = end < line.size() && line[end] == ':' ? end : npos;
        }
        const bool key =
            colon != npos || level.explicit_key || (level.open == '{' && !level.after_colon);
        if (colon != npos && !level.explicit_key) {
            m_key_spans.push_back({node_start, colon});
        }
        if (c == '"' || c == '\'') {
            place_in_quoted(line, at, end, key, nonspecific);
        } else {
            place_in_plain(line, at, end_without_blanks(line, at, end), key, true, nonspecific);
        }
        return end;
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
                (c == ':' &&
                 (blank_or_end(line, at + 1) ||
                  (is_flow_indicator(line[at + 1]) && placeholder_length_at(line, at + 1) == 0))) ||
                (is_blank(c) && at + 1 < line.size() && line[at + 1] == '#')) {
                return at;
            }
            ++at;
        }
        return at;
    }

    // After flow collections that closed at `at` on this line, or a line they all run through.
    void after_flow(std::string_view line, std::size_t at) {
        if (m_open.flow.empty() && !m_open.plain && m_open.quote == 0) {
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

    // Anchors and tags before a node, each followed by blanks; a bare "!" waits for its node.
    std::size_t scan_properties(std::string_view line, std::size_t at) {
        while (at < line.size() && (line[at] == '&' || line[at] == '!')) {
            const std::size_t end = name_end(line, at + 1, false);
            place_in_name(line, at + 1, end);
            m_tag_pending = m_tag_pending || (line[at] == '!' && end == at + 1);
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

    // Whether a backslash of the text escapes the first character of a value placed in the
    // double-quoted `text` (from its opening quote on).
    [[nodiscard]] bool escaped_by_template(std::string_view text) const {
        const auto pieces = split_on(text, m_placeholder);
        return std::any_of(pieces.begin(), pieces.end() - 1, ends_in_escape);
    }

    // A plain scalar on one line, a key or a value, rewritten whole: plain when the whole filled
    // scalar reads back as the same text, else double-quoted.
    void place_in_plain(std::string_view line, std::size_t begin, std::size_t end, bool key,
                        bool in_flow, bool nonspecific) {
        const std::string_view scalar = line.substr(begin, end - begin);
        if (!holds(scalar) || !value_is_text()) {
            return;
        }
        const auto pieces = split_on(scalar, m_placeholder);
        if (nonspecific && yaml::resolves_to_non_string(join_with(pieces, m_value))) {
            refuse(k_resolved_under_tag);
            return;
        }
        const std::string_view value = placed_value(key);
        std::string plain = join_with(pieces, value);
        edit(begin, end,
             yaml::stays_plain(plain, m_value, in_flow) ? std::move(plain)
                                                        : as_double_quoted(pieces, value));
    }

    // A quoted scalar on one line: a double-quoted one takes the value escaped; a single-quoted
    // one keeps its style unless the value needs escapes, then it becomes double-quoted.
    void place_in_quoted(std::string_view line, std::size_t begin, std::size_t end, bool key,
                         bool nonspecific) {
        const std::string_view scalar = line.substr(begin, end - begin);
        if (!holds(scalar) || !value_is_text()) {
            return;
        }
        const std::string_view value = placed_value(key);
        const std::string_view inside = scalar.substr(1, scalar.size() - 2);
        const bool double_quoted = scalar.front() == '"';
        if (double_quoted && escaped_by_template(inside)) {
            refuse(k_escaped_by_template);
            return;
        }
        const std::string unquoted =
            double_quoted ? std::string(inside) : replace_all(inside, "''", "'");
        if (nonspecific && yaml::resolves_to_non_string(with_value(unquoted))) {
            refuse(k_resolved_under_tag);
            return;
        }
        if (double_quoted) {
            edit(begin, end,
                 "\"" + replace_all(inside, m_placeholder, yaml::double_quoted_inside(value)) +
                     "\"");
            return;
        }
        const auto pieces = split_on(unquoted, m_placeholder);
        edit(begin, end,
             m_printable ? "'" + replace_all(join_with(pieces, value), "'", "''") + "'"
                         : as_double_quoted(pieces, value));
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
            if (escaped_by_template(first ? part.substr(1) : part)) {
                refuse(k_escaped_by_template);
                return;
            }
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
    // word goes in, and the line must keep some text that still reads as the scalar's.
    void place_in_multi_line_plain(std::string_view line, std::size_t begin, std::size_t end,
                                   bool first) {
        const std::string_view part = line.substr(begin, end - begin);
        if (!holds(part) || !value_is_text()) {
            return;
        }
        std::string text = with_value(part);
        if (!yaml::is_word(m_value) || (first && text.starts_with('-')) ||
            !yaml::stays_inside_plain(text, !m_open.flow.empty())) {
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
        // One line of content is the scalar's whole text, which the tag "!" resolves.
        if (m_open.block_nonspecific &&
            yaml::resolves_to_non_string(infra::trim(with_value(line)))) {
            refuse(k_resolved_under_tag);
            return;
        }
        edit(0, line.size(), std::move(text));
    }

    // An anchor, tag or alias name: letters, digits, '-' and '_'.
    void place_in_name(std::string_view line, std::size_t begin, std::size_t end) {
        const std::string_view name = line.substr(begin, end - begin);
        if (!holds(name)) {
            return;
        }
        std::string text = with_value(name);
        if (!yaml::is_name(m_value) || !yaml::is_name(text)) {
            refuse("its value would need quoting there");
            return;
        }
        edit(begin, end, std::move(text));
    }

    const std::string m_escaped;  // the value with '$' doubled, for YAML
    Open m_open;
    bool m_tag_pending = false;
    std::vector<KeySpan> m_key_spans;  // of the current line
};

}  // namespace

error::Result<std::string> fill_yaml(std::string_view content, std::string_view placeholder,
                                     std::string_view value) {
    return YamlFiller(placeholder, value).run(content);
}

}  // namespace corlen::compose_template::fill
