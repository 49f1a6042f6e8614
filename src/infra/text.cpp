#include "infra/text.hpp"

#include <algorithm>
#include <array>
#include <clocale>
#include <cstdint>
#include <cwctype>
#include <iterator>

#include <locale.h>

namespace corlen::infra {
namespace {

constexpr std::string_view k_replacement = "\xEF\xBF\xBD";

// Length of the well-formed sequence at `pos`, or 0 with `bad_length` set to the length of the
// maximal subpart to replace (Unicode's "substitution of maximal subparts").
std::size_t sequence_length(std::string_view s, std::size_t pos, std::size_t& bad_length) {
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(s[pos + i]); };
    const std::uint8_t lead = byte(0);
    bad_length = 1;
    if (lead < 0x80) {
        return 1;
    }
    std::size_t length = 0;
    std::uint8_t low = 0x80;
    std::uint8_t high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        low = lead == 0xE0 ? 0xA0 : 0x80;   // no overlongs
        high = lead == 0xED ? 0x9F : 0xBF;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;  // nothing past U+10FFFF
    } else {
        return 0;
    }
    for (std::size_t i = 1; i < length; ++i) {
        if (pos + i >= s.size()) {
            bad_length = i;
            return 0;
        }
        const std::uint8_t b = byte(i);
        const bool in_range = i == 1 ? (b >= low && b <= high) : (b >= 0x80 && b <= 0xBF);
        if (!in_range) {
            bad_length = i;
            return 0;
        }
    }
    return length;
}

template <class Line>
std::string join(std::span<const Line> lines) {
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) {
            out += '\n';
        }
        out += lines[i];
    }
    return out;
}

std::uint32_t decode(std::string_view s, std::size_t pos, std::size_t length) {
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(s[pos + i]); };
    if (length == 1) {
        return byte(0);
    }
    std::uint32_t value = byte(0) & (0x7F >> length);
    for (std::size_t i = 1; i < length; ++i) {
        value = (value << 6) | (byte(i) & 0x3F);
    }
    return value;
}

void encode(std::uint32_t c, std::string& out) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// glibc's C.UTF-8 locale carries the Unicode case tables whatever the process locale is.
locale_t unicode_locale() {
    static const locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    return locale;
}

// ---- a tool's reason

constexpr char k_escape = '\x1B';
constexpr char k_bell = '\x07';

// The code point of the two-byte UTF-8 sequence at `pos` when it is a C1 control (U+0080 to
// U+009F), else 0.
unsigned c1_control_at(std::string_view text, std::size_t pos) {
    if (pos + 1 < text.size() && text[pos] == '\xC2') {
        const auto second = static_cast<unsigned char>(text[pos + 1]);
        if (second >= 0x80 && second <= 0x9F) {
            return second;
        }
    }
    return 0;
}

// Skips the parameters, intermediates and final byte of a control sequence starting at `pos`.
std::size_t skip_control_sequence(std::string_view text, std::size_t pos) {
    while (pos < text.size() && text[pos] >= 0x20 && text[pos] <= 0x3F) {
        ++pos;
    }
    return pos < text.size() && text[pos] >= 0x40 && text[pos] <= 0x7E ? pos + 1 : pos;
}

// Skips a control string (OSC, DCS, SOS, PM, APC) starting at `pos`: up to and past its string
// terminator (ESC \ or U+009C) or, as terminals take it for OSC, a bell.
std::size_t skip_control_string(std::string_view text, std::size_t pos) {
    while (pos < text.size()) {
        if (text[pos] == k_bell) {
            return pos + 1;
        }
        if (text[pos] == k_escape && pos + 1 < text.size() && text[pos + 1] == '\\') {
            return pos + 2;
        }
        if (c1_control_at(text, pos) == 0x9C) {
            return pos + 2;
        }
        ++pos;
    }
    return pos;
}

// `text` without escape sequences and control characters; a tab becomes a blank and a carriage
// return a line feed.
std::string without_terminal_controls(std::string_view text) {
    std::string clean;
    clean.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        const char c = text[pos];
        if (c == k_escape) {
            ++pos;
            if (pos >= text.size()) {
                break;
            }
            const char kind = text[pos++];
            if (kind == '[') {
                pos = skip_control_sequence(text, pos);
            } else if (kind == ']' || kind == 'P' || kind == 'X' || kind == '^' || kind == '_') {
                pos = skip_control_string(text, pos);
            } else {
                // Two-byte sequences, with any intermediates before their final byte.
                while (pos < text.size() && kind >= 0x20 && kind <= 0x2F && text[pos] >= 0x20 &&
                       text[pos] <= 0x2F) {
                    ++pos;
                }
                if (kind >= 0x20 && kind <= 0x2F && pos < text.size()) {
                    ++pos;
                }
            }
            continue;
        }
        if (const unsigned control = c1_control_at(text, pos); control != 0) {
            pos += 2;
            if (control == 0x9B) {
                pos = skip_control_sequence(text, pos);
            } else if (control == 0x9D || control == 0x90 || control == 0x98 || control == 0x9E ||
                       control == 0x9F) {
                pos = skip_control_string(text, pos);
            }
            continue;
        }
        ++pos;
        if (c == '\n' || c == '\r') {
            clean += '\n';
        } else if (c == '\t') {
            clean += ' ';
        } else if ((static_cast<unsigned char>(c) >= 0x20 && c != 0x7F) ||
                   static_cast<unsigned char>(c) >= 0x80) {
            clean += c;
        }
    }
    return clean;
}

// A line says something when it holds a letter or a digit: an ASCII one, or a character past
// Latin-1's symbols that is not punctuation, an arrow, a box-drawing piece or another symbol
// (U+2000 to U+2BFF). Bytes the decoding replaced count: the tool said something unreadable.
bool says_something(std::string_view line) {
    std::size_t pos = 0;
    while (pos < line.size()) {
        const auto c = static_cast<unsigned char>(line[pos]);
        if (c < 0x80) {
            if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
                return true;
            }
            ++pos;
            continue;
        }
        const auto point = next_code_point(line, pos);
        if (point && *point >= 0xC0 && !(*point >= 0x2000 && *point <= 0x2BFF)) {
            return true;
        }
    }
    return false;
}

// `line` trimmed, with each run of blanks made one.
std::string single_spaced(std::string_view line) {
    std::string out;
    for (const char c : trim(line)) {
        if (c != ' ' || out.empty() || out.back() != ' ') {
            out += c;
        }
    }
    return out;
}

bool is_ascii_letter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// `word` at `at` in `text`, not inside a longer word.
bool word_at(std::string_view text, std::size_t at, std::string_view word) {
    const std::size_t end = at + word.size();
    return text.substr(at, word.size()) == word && (at == 0 || !is_ascii_letter(text[at - 1])) &&
           (end == text.size() || !is_ascii_letter(text[end]));
}

// How tools label the line of their failure at its start: "ERROR: ..." (Compose 1.29, mkcert),
// "ERROR 2002 ..." (mysql), "E: ..." (apt), "Error: ..." (rabbitmqctl, Homebrew), "error ..." and
// "fatal: ...". A capital "Error" needs its colon: "Error is not recoverable" only sums up.
bool starts_with_error_label(std::string_view text) {
    constexpr std::array<std::string_view, 4> k_words = {"ERROR", "error", "fatal", "FATAL"};
    constexpr std::array<std::string_view, 3> k_labels = {
        "E:", "Error:", "Error response from daemon:"};
    return std::ranges::any_of(k_words, [&](auto word) { return word_at(text, 0, word); }) ||
           std::ranges::any_of(k_labels, [&](auto label) { return text.starts_with(label); });
}

// The label at the start of `line`, or after the tool's name ("dpkg: error: ...", "docker: Error
// response from daemon: ..."), or nginx's level of a failure anywhere ("2024/05/01 10:00:00
// [emerg] 7#7: ...", "nginx: [alert] ...").
bool has_error_label(std::string_view line) {
    if (starts_with_error_label(line)) {
        return true;
    }
    const std::size_t blank = line.find(' ');
    if (blank != std::string_view::npos && blank > 1 && line[blank - 1] == ':' &&
        starts_with_error_label(trim(line.substr(blank)))) {
        return true;
    }
    constexpr std::array<std::string_view, 4> k_levels = {"[emerg]", "[alert]", "[crit]",
                                                          "[error]"};
    return std::ranges::any_of(
        k_levels, [&](auto level) { return line.find(level) != std::string_view::npos; });
}

// A line that says something failed: "failed", "denied", "cannot", "can't", "couldn't", "could
// not" as words, in any case ("tar: f: Cannot open: Permission denied"). "unable" is left out:
// sudo's warning "unable to resolve host" comes before the program's own words.
bool says_it_failed(std::string_view line) {
    constexpr std::array<std::string_view, 6> k_words = {"failed", "denied",   "cannot",
                                                         "can't",  "couldn't", "could not"};
    const std::string lower = to_lower(line);
    return std::ranges::any_of(k_words, [&](std::string_view word) {
        for (std::size_t at = lower.find(word); at != std::string::npos;
             at = lower.find(word, at + 1)) {
            if (word_at(lower, at, word)) {
                return true;
            }
        }
        return false;
    });
}
}  // namespace

std::string_view trim(std::string_view text) {
    constexpr std::string_view k_blank = " \t\r\n\f\v";
    const auto first = text.find_first_not_of(k_blank);
    if (first == std::string_view::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(k_blank) - first + 1);
}

bool names_secret(std::string_view name) {
    static constexpr std::array<std::string_view, 7> k_words = {
        "password", "passwd", "pwd", "secret", "token", "apikey", "privatekey"};
    std::string squeezed;
    for (const char c : to_lower(name)) {
        if (c != '_' && c != '-' && c != '.') {
            squeezed += c;
        }
    }
    return std::ranges::any_of(k_words, [&squeezed](std::string_view word) {
        return squeezed.find(word) != std::string::npos;
    });
}

std::string to_lower(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    const locale_t locale = unicode_locale();
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t bad = 0;
        const std::size_t length = sequence_length(text, pos, bad);
        if (length == 0) {
            out.append(text.substr(pos, bad));
            pos += bad;
            continue;
        }
        const std::uint32_t c = decode(text, pos, length);
        if (c < 0x80) {
            out += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
        } else {
            const auto lowered = locale != static_cast<locale_t>(0)
                                     ? towlower_l(static_cast<wint_t>(c), locale)
                                     : static_cast<wint_t>(c);
            encode(static_cast<std::uint32_t>(lowered), out);
        }
        pos += length;
    }
    return out;
}

bool is_valid_utf8(std::string_view bytes) {
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        std::size_t bad = 0;
        const std::size_t length = sequence_length(bytes, pos, bad);
        if (length == 0) {
            return false;
        }
        pos += length;
    }
    return true;
}

std::optional<char32_t> next_code_point(std::string_view text, std::size_t& pos) {
    std::size_t bad = 0;
    const std::size_t length = sequence_length(text, pos, bad);
    if (length == 0) {
        ++pos;
        return std::nullopt;
    }
    const char32_t code = decode(text, pos, length);
    pos += length;
    return code;
}

std::string escape_control_characters(std::string_view text) {
    const auto escaped = [](unsigned char byte) {
        constexpr std::string_view digits = "0123456789abcdef";
        return std::string{'\\', 'x', digits[byte >> 4], digits[byte & 0xF]};
    };
    std::string shown;
    shown.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t bad = 0;
        const std::size_t length = sequence_length(text, pos, bad);
        const auto lead = static_cast<unsigned char>(text[pos]);
        if (length == 0) {
            shown += escaped(lead);
            ++pos;
            continue;
        }
        const auto second = length > 1 ? static_cast<unsigned char>(text[pos + 1]) : 0;
        if (length == 1 && (lead < 0x20 || lead == 0x7F)) {
            shown += escaped(lead);
        } else if (lead == 0xC2 && second < 0xA0) {
            shown += escaped(second);  // U+0080 to U+009F, the C1 controls
        } else {
            shown.append(text.substr(pos, length));
        }
        pos += length;
    }
    return shown;
}

std::string decode_utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        std::size_t bad = 0;
        const std::size_t length = sequence_length(bytes, pos, bad);
        if (length == 0) {
            out += k_replacement;
            pos += bad;
        } else {
            out.append(bytes.substr(pos, length));
            pos += length;
        }
    }
    return out;
}

std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (end == std::string_view::npos) {
            lines.push_back(line);
            break;
        }
        if (line.ends_with('\r')) {
            line.remove_suffix(1);
        }
        lines.push_back(line);
        text.remove_prefix(end + 1);
    }
    return lines;
}

std::string percent_encode(std::string_view text) {
    static constexpr std::string_view k_hex = "0123456789ABCDEF";
    std::string encoded;
    encoded.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        const bool unreserved = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                                (byte >= '0' && byte <= '9') || c == '-' || c == '.' || c == '_' ||
                                c == '~';
        if (unreserved) {
            encoded += c;
        } else {
            encoded += '%';
            encoded += k_hex[byte >> 4];
            encoded += k_hex[byte & 0x0f];
        }
    }
    return encoded;
}

std::string join_lines(std::span<const std::string_view> lines) {
    return join(lines);
}
std::string join_lines(std::span<const std::string> lines) {
    return join(lines);
}

std::string last_lines(std::string_view text, std::optional<std::size_t> count) {
    const auto lines = split_lines(text);
    const std::size_t first = !count || *count >= lines.size() ? 0 : lines.size() - *count;
    return join_lines(std::span(lines).subspan(first));
}

std::string_view newest_lines_within(std::string_view text, std::size_t max_bytes) {
    if (text.size() <= max_bytes) {
        return text;
    }
    const std::size_t start = text.size() - max_bytes;
    if (text[start - 1] == '\n') {
        return text.substr(start);
    }
    const std::size_t line_end = text.find('\n', start);
    if (line_end != std::string_view::npos && line_end + 1 < text.size()) {
        return text.substr(line_end + 1);
    }
    std::size_t first = start;
    while (first < text.size() && (static_cast<unsigned char>(text[first]) & 0xC0) == 0x80) {
        ++first;
    }
    return text.substr(first);
}

bool is_plain_file_name(std::string_view name) {
    const bool has_control = std::any_of(name.begin(), name.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7f;
    });
    return !name.empty() && name != "." && !has_control &&
           name.find_first_of("/\\") == std::string_view::npos &&
           name.find("..") == std::string_view::npos;
}

std::string percent_decode(std::string_view text) {
    const auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') {
            return c - '0';
        }
        if (c >= 'A' && c <= 'F') {
            return c - 'A' + 10;
        }
        if (c >= 'a' && c <= 'f') {
            return c - 'a' + 10;
        }
        return -1;
    };
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 &&
            hex(text[i + 2]) >= 0) {
            out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::string shorten_middle(std::string_view text, std::size_t max_bytes) {
    constexpr std::string_view k_ellipsis = "\u2026";
    if (text.size() <= max_bytes) {
        return std::string(text);
    }
    const auto is_hex = [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    };
    // The length of the unit at `at` that a cut must not split: an escape ("\\", "\n", "\x1f",
    // "\u2028", "\u{85}", "\U0001f600") or a UTF-8 sequence.
    const auto unit = [&](std::size_t at) -> std::size_t {
        const std::size_t left = text.size() - at;
        if (text[at] == '\\' && left >= 2) {
            const char kind = text[at + 1];
            const std::size_t digits = kind == 'x' ? 2 : kind == 'u' ? 4 : kind == 'U' ? 8 : 0;
            if (kind == 'u' && left >= 3 && text[at + 2] == '{') {
                const auto close = text.find('}', at + 3);
                const bool braced =
                    close != std::string_view::npos && close - at <= 11 &&
                    std::all_of(text.begin() + static_cast<std::ptrdiff_t>(at + 3),
                                text.begin() + static_cast<std::ptrdiff_t>(close), is_hex);
                return braced ? close - at + 1 : 2;
            }
            const bool hex =
                digits != 0 && left >= 2 + digits &&
                std::all_of(text.begin() + static_cast<std::ptrdiff_t>(at + 2),
                            text.begin() + static_cast<std::ptrdiff_t>(at + 2 + digits), is_hex);
            return hex ? 2 + digits : 2;
        }
        std::size_t length = 1;
        while (length < left && (static_cast<unsigned char>(text[at + length]) & 0xC0) == 0x80) {
            ++length;
        }
        return length;
    };
    const std::size_t room = max_bytes > k_ellipsis.size() ? max_bytes - k_ellipsis.size() : 0;
    // Where the units begin decides both cuts, and only a walk from the start finds them: an
    // escaped backslash starts no escape.
    std::size_t head = 0;
    std::size_t tail = text.size();
    const std::size_t tail_from = text.size() - room / 2;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t next = at + unit(at);
        if (next <= room - room / 2) {
            head = next;
        }
        if (at >= tail_from) {
            tail = at;
            break;
        }
        at = next;
    }
    std::string excerpt(text.substr(0, head));
    excerpt += k_ellipsis;
    excerpt += text.substr(tail);
    return excerpt;
}

std::optional<std::string> mysql_distribution_version(std::string_view line) {
    constexpr std::string_view k_blank = " \t\r\n";
    constexpr std::string_view k_mariadb = "-MariaDB";
    std::string_view previous;
    for (std::size_t at = line.find_first_not_of(k_blank); at != std::string_view::npos;
         at = line.find_first_not_of(k_blank, at)) {
        const std::size_t end = std::min(line.find_first_of(k_blank, at), line.size());
        std::string_view word = line.substr(at, end - at);
        at = end;
        if (previous != "Distrib" && previous != "from") {
            previous = word;
            continue;
        }
        word = word.substr(0, word.find(','));
        if (word.empty() || word.front() < '0' || word.front() > '9') {
            return std::nullopt;
        }
        const std::size_t mariadb = word.find(k_mariadb);
        return std::string(mariadb != std::string_view::npos
                               ? word.substr(0, mariadb + k_mariadb.size())
                               : word.substr(0, word.find('-')));
    }
    return std::nullopt;
}

std::string reason_from_output(std::string_view output) {
    constexpr std::string_view k_ellipsis = "\u2026";
    const std::string clean = without_terminal_controls(decode_utf8_lossy(output));
    std::vector<std::string_view> lines;
    for (const std::string_view line : split_lines(clean)) {
        if (says_something(line)) {
            lines.push_back(trim(line));
        }
    }
    if (lines.empty()) {
        return {};
    }
    // Tools print progress, notes and warnings before they fail, and sum up after: the line that
    // names the failure comes first, then one that says something failed, then their last word.
    auto chosen = std::ranges::find_if(lines, has_error_label);
    if (chosen == lines.end()) {
        chosen = std::ranges::find_if(lines, says_it_failed);
    }
    if (chosen == lines.end()) {
        chosen = std::prev(lines.end());
    }
    std::string reason = single_spaced(*chosen);
    // "Error:" alone says that what follows is the failure.
    for (auto next = std::next(chosen);
         next != lines.end() && reason.back() == ':' && reason.size() < k_reason_max_bytes;
         ++next) {
        reason += ' ';
        reason += single_spaced(*next);
    }
    if (reason.size() <= k_reason_max_bytes) {
        return reason;
    }
    std::size_t cut = k_reason_max_bytes - k_ellipsis.size();
    while (cut > 0 && (static_cast<unsigned char>(reason[cut]) & 0xC0) == 0x80) {
        --cut;
    }
    reason.resize(cut);
    reason += k_ellipsis;
    return reason;
}

}  // namespace corlen::infra
