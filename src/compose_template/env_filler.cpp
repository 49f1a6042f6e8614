// Filling a placeholder into an env file, line by line as docker-compose (python-dotenv), Compose 2
// and the deployment's own reader take it: a variable's line in every form they read (blanks
// around it, "export", blanks around the "="), its value unquoted, quoted, or quoted over several
// lines, and comments. An env file has no escape that every reader honours, so a value goes in as
// it is where it reads back as typed, and is refused otherwise.
#include <algorithm>
#include <vector>

#include "compose_template/env_text.hpp"
#include "compose_template/line_filler.hpp"
#include "compose_template/yaml_text.hpp"
#include "infra/text.hpp"

namespace corlen::compose_template::fill {
namespace {

constexpr std::size_t npos = std::string_view::npos;

// Where a value stands in an env line's value.
struct EnvSpot {
    std::string_view before;  // the line's text before it, from the previous value on
    std::string_view after;   // and after it, to the next value
    char quote;               // the quote the value stands in, or 0
    bool at_start;            // nothing but blanks before it
    bool at_end;              // nothing but blanks after it
};

// The code points of a well-formed text.
std::vector<char32_t> code_points(std::string_view text) {
    std::vector<char32_t> out;
    for (std::size_t at = 0; at < text.size();) {
        out.push_back(infra::next_code_point(text, at).value_or(U'\uFFFD'));
    }
    return out;
}

bool names_variable(char32_t next) {
    return next == '{' || next == '$' || next == '_' || (next >= 'A' && next <= 'Z') ||
           (next >= 'a' && next <= 'z');
}

// Whether an odd run of backslashes ends `text`: then they escape what follows.
bool ends_in_escape(std::string_view text) {
    const std::size_t last = text.find_last_not_of('\\');
    const std::size_t run = last == npos ? text.size() : text.size() - last - 1;
    return run % 2 == 1;
}

// Why `value`, standing at `spot`, would not read back as typed by one of the readers: rules
// that hold for all of them, beyond what `env::unquoted_reading` finds.
std::optional<std::string_view> env_refusal(const std::vector<char32_t>& value,
                                            const EnvSpot& spot) {
    const char32_t next = spot.after.empty() ? U'\0' : static_cast<char32_t>(spot.after[0]);
    const bool dollar_before = spot.before.ends_with('$');
    for (std::size_t i = 0; i < value.size(); ++i) {
        if ((value[i] == '$' && names_variable(i + 1 < value.size() ? value[i + 1] : next)) ||
            (i == 0 && dollar_before && names_variable(value[0]))) {
            return "its value holds \"$\" before a name or brace, which an env file reads as a "
                   "variable";
        }
        if (spot.quote != 0 &&
            (value[i] == static_cast<char32_t>(spot.quote) || value[i] == '\\')) {
            return "its value holds a quote or backslash, which ends or escapes the env file's "
                   "quoting";
        }
    }
    if (spot.quote != 0) {
        // A backslash of the text escapes in double quotes whatever follows; in single quotes
        // only a quote or a backslash (python-dotenv), which the value does not hold.
        const char32_t escaped = value.empty() ? next : value.front();
        if (ends_in_escape(spot.before) &&
            (spot.quote == '"' || escaped == '\'' || escaped == '\\')) {
            return "the backslash before it would escape its value's first character";
        }
        return std::nullopt;
    }
    if (value.empty()) {
        return std::nullopt;
    }
    if (spot.at_start && (env::is_blank(value.front()) || value.front() == '"' ||
                          value.front() == '\'' || value.front() == '#')) {
        return "its value starts with a blank, a quote or \"#\", which an env file does not keep";
    }
    if (spot.at_end && env::is_blank(value.back())) {
        return "its value ends with a blank, which an env file does not keep";
    }
    const bool blank_before = !spot.before.empty() && is_blank(spot.before.back());
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] == '#' && (i == 0 ? blank_before : env::is_blank(value[i - 1]))) {
            return "its value holds \" #\", which an env file reads as a comment";
        }
    }
    if (env::is_blank(value.back()) && spot.after.starts_with('#')) {
        return "its value holds \" #\", which an env file reads as a comment";
    }
    return std::nullopt;
}

class EnvFiller final : public LineFiller {
  public:
    using LineFiller::LineFiller;

  private:
    void scan_line(std::string_view line) override {
        if (m_quote != 0) {
            const std::size_t close = env::closing_quote(line, 0, m_quote);
            place_in_quoted(line, 0, close == npos ? line.size() : close + 1, m_quote);
            if (close != npos) {
                m_quote = 0;
                place_after_value(line, close + 1);
            }
            return;
        }
        const std::size_t first = env::skip_blanks(line, 0);
        if (first == line.size()) {
            return;
        }
        if (line[first] == '#') {
            place_in_comment(line, first);
            return;
        }
        const auto parts = env::parse_line(line);
        if (!parts) {
            // `env::is_env_text` took each line for one of the above.
            if (holds(line)) {
                refuse("the line is not an env file's line");
            }
            return;
        }
        place_in_name(line, parts->name_begin, parts->name_end);
        const std::size_t open = env::opening_quote(line, parts->value_begin);
        if (open == npos) {
            place_in_unquoted(line, parts->value_begin);
            return;
        }
        const std::size_t close = env::closing_quote(line, open + 1, line[open]);
        place_in_quoted(line, open + 1, close == npos ? line.size() : close + 1, line[open]);
        if (close == npos) {
            m_quote = line[open];
            return;
        }
        place_after_value(line, close + 1);
    }

    void place_in_name(std::string_view line, std::size_t begin, std::size_t end) {
        const std::string_view name = line.substr(begin, end - begin);
        if (!holds(name) || !value_is_text()) {
            return;
        }
        std::string text = with_value(name);
        if (!env::is_name(text)) {
            refuse("its value cannot stand in an env file's variable name");
            return;
        }
        edit(begin, end, std::move(text));
    }

    // Whether the value may stand at each placeholder between `pieces` of a value quoted with
    // `quote` (0: unquoted, where blanks at the value's ends are taken off); refused otherwise.
    bool spots_take_value(const std::vector<std::string_view>& pieces, char quote) {
        const auto value = code_points(m_value);
        for (std::size_t i = 1; i < pieces.size(); ++i) {
            const EnvSpot spot{
                .before = pieces[i - 1],
                .after = pieces[i],
                .quote = quote,
                .at_start = quote == 0 && i == 1 && is_blank_line(pieces.front()),
                .at_end = quote == 0 && i + 1 == pieces.size() && is_blank_line(pieces.back())};
            if (const auto why = env_refusal(value, spot)) {
                refuse(*why);
                return false;
            }
        }
        return true;
    }

    // The inside of a quoted value from `begin` to `end` (past its closing quote, or the line's
    // end when it runs on).
    void place_in_quoted(std::string_view line, std::size_t begin, std::size_t end, char quote) {
        const std::string_view text = line.substr(begin, end - begin);
        if (!holds(text) || !value_stands_raw()) {
            return;
        }
        const auto pieces = split_on(text, m_placeholder);
        if (!spots_take_value(pieces, quote)) {
            return;
        }
        edit(begin, end, join_with(pieces, m_value));
    }

    // An unquoted value from `begin` (one past the '=') to the line's end: it must read back
    // with the value in place of the placeholder, its comment and the blanks at its ends taken
    // off as the template's own are.
    void place_in_unquoted(std::string_view line, std::size_t begin) {
        const std::string_view text = line.substr(begin);
        if (!holds(text) || !value_stands_raw()) {
            return;
        }
        const auto pieces = split_on(text, m_placeholder);
        if (!spots_take_value(pieces, 0)) {
            return;
        }
        std::string filled = join_with(pieces, m_value);
        const auto meant = env::unquoted_reading(text);
        const auto read = env::unquoted_reading(filled);
        if (!meant || !read || *read != with_value(*meant)) {
            refuse("its value would not read back as typed from the env line");
            return;
        }
        edit(begin, line.size(), std::move(filled));
    }

    // What follows a quoted value: blanks and a comment.
    void place_after_value(std::string_view line, std::size_t at) {
        at = env::skip_blanks(line, at);
        if (at >= line.size() || !holds(line.substr(at))) {
            return;
        }
        if (line[at] == '#') {
            place_in_comment(line, at);
        } else {
            place_word(line, at, line.size());
        }
    }

    char m_quote = 0;  // of a quoted value that runs on from the lines before
};

}  // namespace

error::Result<std::string> fill_env(std::string_view content, std::string_view placeholder,
                                    std::string_view value) {
    return EnvFiller(placeholder, value).run(content);
}

}  // namespace corlen::compose_template::fill
