/*
 * Scans env text by hand and answers byte offsets into the view it was given. `parse_line` finds
 * the name and the value, then `opening_quote` and `closing_quote` tell whether the value is
 * quoted and ends on its line. `is_env_text` chains these over a whole text, carrying an open
 * quote from line to line. Blanks are judged by code point, so one of several bytes is stepped
 * over whole.
 */
#include "compose_template/env_text.hpp"

#include "compose_template/templates.hpp"
#include "infra/text.hpp"

namespace corlen::compose_template::env {
namespace {

constexpr std::size_t npos = std::string_view::npos;

bool is_name_start(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}

bool is_name_char(char c) {
    return is_name_start(c) || (c >= '0' && c <= '9') || c == '.';
}

// The end of a name (placeholders within it included) that starts at `at`; `at` when none does.
std::size_t name_end(std::string_view line, std::size_t at) {
    std::size_t end = at;
    while (end < line.size()) {
        // The placeholder is tried first because its braces would fail the character tests. In
        // "DB_{{X}}_URL" it is skipped whole between the two parts. After a leading placeholder
        // `end` is past `at`, so a digit may follow directly.
        if (const std::size_t length = placeholder_length_at(line, end); length > 0) {
            end += length;
        } else if (end == at ? is_name_start(line[end]) : is_name_char(line[end])) {
            ++end;
        } else {
            break;
        }
    }
    return end;
}

}  // namespace

// Takes a decoded code point, never a raw byte: 0xA0 is a blank as a code point, but is also the
// second byte of "à" in UTF-8.
bool is_blank(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 ||
           c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
           c == 0x202F || c == 0x205F || c == 0x3000;
}

std::size_t skip_blanks(std::string_view text, std::size_t at) {
    while (at < text.size()) {
        std::size_t next = at;
        // Decodes through the copy `next`, so `at` stays in front of the first character that is
        // not blank or does not decode.
        const auto c = infra::next_code_point(text, next);
        if (!c || !is_blank(*c)) {
            break;
        }
        at = next;
    }
    return at;
}

// Unlike `name_end`, this accepts no placeholder, so it suits a name that has already been filled.
bool is_name(std::string_view text) {
    if (text.empty() || !is_name_start(text.front())) {
        return false;
    }
    for (const char c : text) {
        if (!is_name_char(c)) {
            return false;
        }
    }
    return true;
}

std::optional<Line> parse_line(std::string_view line) {
    std::size_t begin = skip_blanks(line, 0);
    std::size_t end = name_end(line, begin);
    std::size_t after = skip_blanks(line, end);
    // "export" is a keyword only when a blank and then something other than '=' follow. "export
    // A=1" sets A, while "export=1" and "export =1" set a variable called export.
    if (line.substr(begin, end - begin) == "export" && after > end && after < line.size() &&
        line[after] != '=') {
        begin = after;
        end = name_end(line, begin);
        after = skip_blanks(line, end);
    }
    // Turns away "=1", which has no name, and "A B=1", where the first thing after the name and
    // blanks is not '='.
    if (end == begin || after >= line.size() || line[after] != '=') {
        return std::nullopt;
    }
    return Line{begin, end, after + 1};
}

std::size_t closing_quote(std::string_view line, std::size_t from, char quote) {
    for (std::size_t at = from; at < line.size(); ++at) {
        // The test `at > from` keeps the look back inside the value and, with `from` at 0, inside
        // the line. A quote that opens a continued line therefore closes the value whatever ended
        // the line before.
        if (line[at] == quote && !(at > from && line[at - 1] == '\\')) {
            return at;
        }
    }
    return npos;
}

std::size_t opening_quote(std::string_view line, std::size_t value_begin) {
    const std::size_t at = skip_blanks(line, value_begin);
    return at < line.size() && (line[at] == '"' || line[at] == '\'') ? at : npos;
}

bool is_env_text(std::string_view text) {
    char quote = 0;  // of a value that runs on
    for (std::string_view line : infra::split_lines(text)) {
        if (quote != 0) {
            // Only the quote matters on a continued line; neither its other text nor what follows
            // the closing quote is parsed as a variable.
            if (closing_quote(line, 0, quote) != npos) {
                quote = 0;
            }
            continue;
        }
        const std::size_t first = skip_blanks(line, 0);
        if (first == line.size() || line[first] == '#') {
            continue;
        }
        const auto parts = parse_line(line);
        if (!parts) {
            return false;
        }
        if (const std::size_t open = opening_quote(line, parts->value_begin);
            open != npos && closing_quote(line, open + 1, line[open]) == npos) {
            quote = line[open];
        }
    }
    return true;
}

std::optional<std::string> unquoted_reading(std::string_view text) {
    const std::size_t begin = skip_blanks(text, 0);
    if (begin < text.size() && (text[begin] == '"' || text[begin] == '\'')) {
        return std::nullopt;
    }
    std::size_t end = text.size();
    std::size_t blank_run = npos;  // where the blanks before `at` begin
    for (std::size_t at = begin; at < text.size();) {
        const std::size_t start = at;
        const auto c = infra::next_code_point(text, at);
        // A '#' starts a comment only after a blank within the value. For " a b #c" the last run
        // of blanks begins at 4, so the reading is "a b"; "a#b" stays whole, and so does "#c"
        // right after the leading blanks.
        if (c && *c == '#' && blank_run != npos) {
            end = blank_run;
            break;
        }
        if (c && is_blank(*c)) {
            blank_run = blank_run == npos ? start : blank_run;
        } else {
            blank_run = npos;
        }
    }
    std::size_t trimmed = begin;  // past the last character that is not blank
    for (std::size_t at = begin; at < end;) {
        const auto c = infra::next_code_point(text, at);
        if (!c || !is_blank(*c)) {
            // `at` is already past the character just decoded, so the cut falls after its last
            // byte.
            trimmed = at;
        }
    }
    return std::string(text.substr(begin, trimmed - begin));
}

}  // namespace corlen::compose_template::env
