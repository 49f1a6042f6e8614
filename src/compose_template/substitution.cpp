#include "compose_template/substitution.hpp"

#include <cctype>
#include <cstdint>
#include <regex>
#include <vector>

#include <fmt/format.h>

namespace corlen::compose_template {
namespace {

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

bool is_env_key_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '.';
}

bool has_line_break(std::string_view value) {
    return value.find_first_of("\r\n") != std::string_view::npos ||
           value.find("\xC2\x85") != std::string_view::npos ||
           value.find("\xE2\x80\xA8") != std::string_view::npos ||
           value.find("\xE2\x80\xA9") != std::string_view::npos;
}

// Characters that mean nothing to YAML or Compose inside a plain scalar that starts with a
// letter or digit.
bool is_plain_safe(std::string_view value) {
    for (const char c : value) {
        const bool safe = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                          (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-' || c == '/' ||
                          c == '+' || c == '@' || c == '=' || c == ':';
        if (!safe) {
            return false;
        }
    }
    return true;
}

// Safe anywhere a word may stand: in a key, a flow collection or a block scalar.
bool is_atom_safe(std::string_view value) {
    for (const char c : value) {
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '_' || c == '-')) {
            return false;
        }
    }
    return true;
}

// Whether YAML 1.1, as docker-compose 1 resolves plain scalars, or Compose 2 reads `scalar` as
// something other than a string: a boolean, null, a number (octal `0123` included), a date, a
// merge or value key.
bool resolves_to_non_string(const std::string& scalar) {
    static const std::regex k_patterns(
        "|~|null|Null|NULL"
        "|yes|Yes|YES|no|No|NO|true|True|TRUE|false|False|FALSE|on|On|ON|off|Off|OFF|y|Y|n|N"
        "|[-+]?0[bB][0-1_]+|[-+]?0[0-7_]+|[-+]?(0|[1-9][0-9_]*)|[-+]?0[xX][0-9a-fA-F_]+"
        // Compose 2 also reads Go's integer forms: 0o17, and the prefixes in capitals.
        "|[-+]?0[oO][0-7_]+"
        "|[-+]?[1-9][0-9_]*(:[0-5]?[0-9])+"
        "|[-+]?([0-9][0-9_]*)?\\.[0-9_]*([eE][-+]?[0-9]+)?|[-+]?[0-9][0-9_]*([eE][-+]?[0-9]+)"
        "|[-+]?[0-9][0-9_]*(:[0-5]?[0-9])+\\.[0-9_]*|[-+]?\\.(inf|Inf|INF)|\\.(nan|NaN|NAN)"
        "|[0-9]{4}-[0-9]{1,2}-[0-9]{1,2}.*|<<|=");
    return std::regex_match(scalar, k_patterns);
}

std::uint32_t next_code_point(std::string_view text, std::size_t& at) {
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
    const std::uint8_t lead = byte(at);
    std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    if (at + length > text.size()) {
        length = 1;
    }
    std::uint32_t code = length == 1   ? lead
                         : length == 2 ? lead & 0x1F
                         : length == 3 ? lead & 0x0F
                                       : lead & 0x07;
    for (std::size_t i = 1; i < length; ++i) {
        code = (code << 6) | (byte(at + i) & 0x3F);
    }
    at += length;
    return code;
}

// Whether a YAML reader takes the code point as it is inside quotes: printable and not a break.
bool is_plain_printable(std::uint32_t c) {
    return c == 0x09 || (c >= 0x20 && c <= 0x7E) ||
           (c >= 0xA0 && c <= 0xD7FF && c != 0x2028 && c != 0x2029) ||
           (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

bool needs_double_quotes(std::string_view text) {
    for (std::size_t at = 0; at < text.size();) {
        if (!is_plain_printable(next_code_point(text, at))) {
            return true;
        }
    }
    return false;
}

// The inside of a double-quoted YAML scalar that reads back as `text`.
std::string double_quoted_inside(std::string_view text) {
    std::string out;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t start = at;
        const std::uint32_t c = next_code_point(text, at);
        if (c == '\\' || c == '"') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (is_plain_printable(c)) {
            out.append(text.substr(start, at - start));
        } else if (c <= 0xFF) {
            out += fmt::format("\\x{:02X}", c);
        } else if (c <= 0xFFFF) {
            out += fmt::format("\\u{:04X}", c);
        } else {
            out += fmt::format("\\U{:08X}", c);
        }
    }
    return out;
}

std::string compose_escaped(std::string_view value) {
    std::string out;
    for (const char c : value) {
        out += c;
        if (c == '$') {
            out += '$';
        }
    }
    return out;
}

// Whether the plain scalar `plain`, which holds `value`, reads back as that same text.
bool stays_plain(const std::string& plain, std::string_view value) {
    return !plain.empty() && is_plain_safe(value) && !plain.ends_with(':') &&
           std::string_view("-?:@=").find(plain.front()) == std::string_view::npos &&
           !resolves_to_non_string(plain);
}

// The pieces of `text` around each occurrence of `placeholder`.
std::vector<std::string> split_on(std::string_view text, std::string_view placeholder) {
    std::vector<std::string> pieces;
    std::size_t at = 0;
    for (std::size_t found; (found = text.find(placeholder, at)) != std::string_view::npos;) {
        pieces.emplace_back(text.substr(at, found - at));
        at = found + placeholder.size();
    }
    pieces.emplace_back(text.substr(at));
    return pieces;
}

std::string join_with(const std::vector<std::string>& pieces, std::string_view value) {
    std::string out = pieces.front();
    for (std::size_t i = 1; i < pieces.size(); ++i) {
        out.append(value);
        out.append(pieces[i]);
    }
    return out;
}

struct Placement {
    std::string_view placeholder;
    std::string_view value;
    std::size_t line_number;

    [[nodiscard]] error::AppError refusal(std::string_view why) const {
        return error::Validation{
            fmt::format("{} cannot be filled on line {}: {}", placeholder, line_number, why)};
    }
};

std::size_t indentation(std::string_view line) {
    const auto first = line.find_first_not_of(' ');
    return first == std::string_view::npos ? line.size() : first;
}

bool is_env_line(std::string_view line) {
    std::size_t at = 0;
    if (line.empty() || !(std::isalpha(static_cast<unsigned char>(line[0])) || line[0] == '_')) {
        return false;
    }
    while (at < line.size() && is_env_key_char(line[at])) {
        ++at;
    }
    return at < line.size() && line[at] == '=';
}

// Where the scalar of a YAML line starts: after the indentation, any "- " markers and a "key: ".
std::size_t scalar_start(std::string_view line) {
    std::size_t at = indentation(line);
    while (line.substr(at).starts_with("- ")) {
        at = line.find_first_not_of(' ', at + 1);
        if (at == std::string_view::npos) {
            return line.size();
        }
    }
    const auto rest = line.substr(at);
    if (rest.empty() || rest.front() == '"' || rest.front() == '\'') {
        return at;
    }
    for (std::size_t i = 0; i < rest.size(); ++i) {
        if (rest[i] == '#' && i > 0 && rest[i - 1] == ' ') {
            break;
        }
        if (rest[i] == ':' && (i + 1 == rest.size() || rest[i + 1] == ' ')) {
            const auto value = line.find_first_not_of(' ', at + i + 1);
            return value == std::string_view::npos ? line.size() : value;
        }
    }
    return at;
}

// The end of a quoted scalar that opens at `open`: one past its closing quote, or the line's end.
std::size_t quoted_end(std::string_view line, std::size_t open) {
    const char quote = line[open];
    for (std::size_t i = open + 1; i < line.size(); ++i) {
        if (quote == '"' && line[i] == '\\') {
            ++i;
        } else if (quote == '\'' && line[i] == '\'' && i + 1 < line.size() && line[i + 1] == '\'') {
            ++i;
        } else if (line[i] == quote) {
            return i + 1;
        }
    }
    return line.size();
}

std::string as_double_quoted(const std::vector<std::string>& pieces, std::string_view value) {
    std::string out = "\"";
    out += double_quoted_inside(pieces.front());
    for (std::size_t i = 1; i < pieces.size(); ++i) {
        out += double_quoted_inside(value);
        out += double_quoted_inside(pieces[i]);
    }
    return out + "\"";
}

error::Result<std::string> fill_scalar(std::string_view scalar, const Placement& place) {
    const std::string value = compose_escaped(place.value);
    const char style = scalar.empty() ? ' ' : scalar.front();
    if (style == '"') {
        const bool closed = scalar.size() >= 2 && scalar.back() == '"';
        const auto inside = scalar.substr(1, scalar.size() - (closed ? 2 : 1));
        return "\"" + replace_all(inside, place.placeholder, double_quoted_inside(value)) +
               (closed ? "\"" : "");
    }
    if (style == '\'') {
        const bool closed = scalar.size() >= 2 && scalar.back() == '\'';
        const auto inside =
            replace_all(scalar.substr(1, scalar.size() - (closed ? 2 : 1)), "''", "'");
        const auto pieces = split_on(inside, place.placeholder);
        if (needs_double_quotes(value) && closed) {
            return as_double_quoted(pieces, value);
        }
        if (needs_double_quotes(value)) {
            return std::unexpected(
                place.refusal("its value needs quoting inside a multi-line scalar"));
        }
        return "'" + replace_all(join_with(pieces, value), "'", "''") + (closed ? "'" : "");
    }
    // A template may start a plain scalar with a placeholder, which only looks like a flow mapping.
    const bool placeholder_first = placeholder_length_at(scalar, 0) > 0;
    if (!placeholder_first && std::string_view("[{|>&*!%`").find(style) != std::string_view::npos) {
        if (!is_atom_safe(place.value)) {
            return std::unexpected(place.refusal("its value would need quoting there"));
        }
        return replace_all(scalar, place.placeholder, value);
    }
    const auto pieces = split_on(scalar, place.placeholder);
    const std::string plain = join_with(pieces, value);
    return stays_plain(plain, place.value) ? plain : as_double_quoted(pieces, value);
}

error::Result<std::string> fill_yaml_line(std::string_view line, const Placement& place) {
    const std::size_t start = scalar_start(line);
    if (line.substr(0, start).find(place.placeholder) != std::string_view::npos) {
        if (!is_atom_safe(place.value)) {
            return std::unexpected(place.refusal("its value would need quoting in a key"));
        }
        return replace_all(line, place.placeholder, place.value);
    }
    std::size_t end = line.size();
    if (start < line.size() && (line[start] == '"' || line[start] == '\'')) {
        end = quoted_end(line, start);
    } else if (const auto comment = line.find(" #", start); comment != std::string_view::npos) {
        end = comment;
    }
    auto scalar = line.substr(start, end - start);
    while (!scalar.empty() && scalar.back() == ' ' && line[start] != '"' && line[start] != '\'') {
        scalar.remove_suffix(1);
    }
    const auto tail = line.substr(start + scalar.size());
    if (tail.find(place.placeholder) != std::string_view::npos) {
        if (has_line_break(place.value)) {
            return std::unexpected(place.refusal("its value holds a line break"));
        }
    }
    auto filled = fill_scalar(scalar, place);
    if (!filled) {
        return std::unexpected(std::move(filled.error()));
    }
    return std::string(line.substr(0, start)) + *filled +
           replace_all(tail, place.placeholder, place.value);
}

// Whether the line opens a block scalar ("key: |", "- >-"): the lines indented below it are its
// text.
bool opens_block_scalar(std::string_view line) {
    static const std::regex k_block_header(".*(:|^ *-) +[|>][-+0-9]*( +#.*)?");
    return std::regex_match(line.begin(), line.end(), k_block_header);
}

error::Result<std::string> fill_one(std::string_view content, std::string_view placeholder,
                                    std::string_view value) {
    std::string out;
    out.reserve(content.size());
    std::optional<std::size_t> block_indent;
    std::size_t number = 0;
    for (std::size_t at = 0; at < content.size();) {
        auto next = content.find('\n', at);
        next = next == std::string_view::npos ? content.size() : next + 1;
        std::string_view line = content.substr(at, next - at);
        at = next;
        ++number;
        std::string_view ending;
        const auto body_size = line.ends_with("\r\n") ? line.size() - 2
                               : line.ends_with('\n') ? line.size() - 1
                                                      : line.size();
        ending = line.substr(body_size);
        line = line.substr(0, body_size);

        const bool blank = line.find_first_not_of(' ') == std::string_view::npos;
        const bool in_block = block_indent && (blank || indentation(line) > *block_indent);
        if (!in_block) {
            block_indent.reset();
        }
        if (line.find(placeholder) == std::string_view::npos) {
            out.append(line);
        } else {
            const Placement place{placeholder, value, number};
            const auto trimmed = line.substr(indentation(line));
            if (in_block || is_env_line(line) || trimmed.starts_with('#')) {
                if (has_line_break(value)) {
                    return std::unexpected(place.refusal("its value holds a line break"));
                }
                out += replace_all(line, placeholder,
                                   in_block ? compose_escaped(value) : std::string(value));
            } else {
                auto filled = fill_yaml_line(line, place);
                if (!filled) {
                    return std::unexpected(std::move(filled.error()));
                }
                out += *filled;
            }
        }
        out.append(ending);
        if (!in_block && opens_block_scalar(line)) {
            block_indent = indentation(line);
        }
    }
    return out;
}

}  // namespace

error::Result<std::string> substitute_variables(std::string_view content,
                                                const TemplateVariables& variables) {
    std::string text(content);
    for (const auto& [key, member] : TEMPLATE_VARIABLES) {
        const std::string placeholder = placeholder_of(key);
        if (text.find(placeholder) == std::string::npos) {
            continue;
        }
        auto filled = fill_one(text, placeholder, variables.*member);
        if (!filled) {
            return std::unexpected(std::move(filled.error()));
        }
        text = std::move(*filled);
    }
    return text;
}

std::string compose_scalar(std::string_view value) {
    const std::string escaped = compose_escaped(value);
    return stays_plain(escaped, value) ? escaped : "\"" + double_quoted_inside(escaped) + "\"";
}

std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
    std::string out;
    std::size_t at = 0;
    for (std::size_t found; (found = text.find(from, at)) != std::string_view::npos;) {
        out.append(text.substr(at, found - at));
        out.append(to);
        at = found + from.size();
    }
    out.append(text.substr(at));
    return out;
}

std::optional<std::string> first_unfilled_placeholder(std::string_view text) {
    for (std::size_t at = text.find("{{"); at != std::string_view::npos;
         at = text.find("{{", at + 1)) {
        if (const std::size_t length = placeholder_length_at(text, at); length > 0) {
            return std::string(text.substr(at, length));
        }
    }
    return std::nullopt;
}

}  // namespace corlen::compose_template
