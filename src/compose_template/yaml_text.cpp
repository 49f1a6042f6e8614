/*
 * Decides whether text can stand as an unquoted YAML scalar and still be read as a string, and
 * produces escaped forms for double quotes and for Compose's dollar interpolation. The central
 * path is stays_plain, which checks the characters of the inserted value, then the structure of
 * the whole filled scalar, and finally its type through resolves_to_non_string. That last step
 * tries a word table and then integer, float and date matchers, which walk the text with a small
 * forward-only cursor. The functions keep no state between calls, so they can be called in any
 * order.
 */
#include "compose_template/yaml_text.hpp"

#include <array>

#include <fmt/format.h>

#include "infra/text.hpp"

namespace corlen::compose_template::yaml {
namespace {

// Plain ASCII range tests, independent of locale; bytes of a multi-byte UTF-8 character match
// neither this nor is_letter.
bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

bool is_letter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// A cursor over a whole scalar for the resolvers below; each one must reach the end.
class Scan {
  public:
    // Holds a view, not a copy, so the text must outlive the cursor. There is no way back: a
    // failed match may already have consumed characters, which is why each alternative pattern
    // starts a fresh Scan.
    explicit Scan(std::string_view text) : m_text(text) {}

    [[nodiscard]] bool done() const { return m_at == m_text.size(); }
    // The '\0' at the end is not a match by itself: eat and eat_any test done() first, so an
    // actual NUL in the text is not confused with the end.
    [[nodiscard]] char peek() const { return done() ? '\0' : m_text[m_at]; }

    bool eat(char c) {
        if (done() || peek() != c) {
            return false;
        }
        ++m_at;
        return true;
    }
    bool eat_any(std::string_view set) {
        if (done() || set.find(peek()) == std::string_view::npos) {
            return false;
        }
        ++m_at;
        return true;
    }
    // At least `least` characters of `set`; all of them.
    bool eat_run(std::string_view set, std::size_t least) {
        std::size_t count = 0;
        while (eat_any(set)) {
            ++count;
        }
        return count >= least;
    }
    // The sign is optional, so the result is dropped on purpose.
    void eat_sign() { eat_any("-+"); }

  private:
    std::string_view m_text;
    std::size_t m_at = 0;
};

constexpr std::string_view k_digits = "0123456789";
// The underscore is a digit separator, as in 1_000.
constexpr std::string_view k_digits_ = "0123456789_";

// "[eE][-+]?[0-9]+"
bool eat_exponent(Scan& s) {
    if (!s.eat_any("eE")) {
        return false;
    }
    s.eat_sign();
    return s.eat_run(k_digits, 1);
}

// "(:[0-5]?[0-9])+": a second digit only after 0 to 5.
bool eat_sexagesimal_parts(Scan& s) {
    std::size_t parts = 0;
    while (s.eat(':')) {
        // Read before eat_any moves on, because the digit's value decides whether a second one may
        // follow. In "1:30" the 3 admits the 0; in "1:75" the 7 ends the part and the 5 stays
        // unread, so the caller's done() fails.
        const char first = s.peek();
        if (!s.eat_any(k_digits)) {
            return false;
        }
        if (first <= '5') {
            s.eat_any(k_digits);
        }
        ++parts;
    }
    return parts > 0;
}

// "[-+]?0" followed by a prefix of `prefixes` and a run of `digits`.
bool is_prefixed_integer(std::string_view text, std::string_view prefixes,
                         std::string_view digits) {
    Scan s(text);
    s.eat_sign();
    // "0x1F" passes. "0x" fails for want of a digit, and "0b12" fails because the 2 is left over.
    return s.eat('0') && s.eat_any(prefixes) && s.eat_run(digits, 1) && s.done();
}

bool is_integer(std::string_view text) {
    if (is_prefixed_integer(text, "bB", "01_") ||
        is_prefixed_integer(text, "xX", "0123456789abcdefABCDEF_") ||
        is_prefixed_integer(text, "oO", "01234567_")) {
        return true;
    }
    {  // "[-+]?0[0-7_]+", "[-+]?(0|[1-9][0-9_]*)"
        Scan s(text);
        s.eat_sign();
        // A leading zero commits to octal: "0755" is an integer, while "0855" stops at the 8 and
        // is not.
        if (s.eat('0')) {
            if (s.done() || (s.eat_run("01234567_", 1) && s.done())) {
                return true;
            }
        } else if (s.eat_any("123456789") && s.eat_run(k_digits_, 0) && s.done()) {
            return true;
        }
    }
    // "[-+]?[1-9][0-9_]*(:[0-5]?[0-9])+"
    Scan s(text);
    s.eat_sign();
    // With a least of 0, eat_run cannot fail and merely skips further digits. A port pair such as
    // "22:22" matches here and counts as a number, but "8080:80" does not, since its second part
    // starts with 8.
    return s.eat_any("123456789") && s.eat_run(k_digits_, 0) && eat_sexagesimal_parts(s) &&
           s.done();
}

bool is_float(std::string_view text) {
    {  // "[-+]?([0-9][0-9_]*)?\.[0-9_]*([eE][-+]?[0-9]+)?"
        Scan s(text);
        s.eat_sign();
        // Digits before the point are optional, so ".5" matches, and so does a lone ".".
        if (s.eat_any(k_digits)) {
            s.eat_run(k_digits_, 0);
        }
        if (s.eat('.')) {
            s.eat_run(k_digits_, 0);
            if (s.done() || (eat_exponent(s) && s.done())) {
                return true;
            }
        }
    }
    {  // "[-+]?[0-9][0-9_]*[eE][-+]?[0-9]+"
        Scan s(text);
        s.eat_sign();
        if (s.eat_any(k_digits) && s.eat_run(k_digits_, 0) && eat_exponent(s) && s.done()) {
            return true;
        }
    }
    {  // "[-+]?[0-9][0-9_]*(:[0-5]?[0-9])+\.[0-9_]*"
        Scan s(text);
        s.eat_sign();
        if (s.eat_any(k_digits) && s.eat_run(k_digits_, 0) && eat_sexagesimal_parts(s) &&
            s.eat('.') && s.eat_run(k_digits_, 0) && s.done()) {
            return true;
        }
    }
    // "[-+]?\.(inf|Inf|INF)", "\.(nan|NaN|NAN)"
    std::string_view rest = text;
    // Infinity may carry a sign but not-a-number may not, so the sign is remembered for the last
    // test.
    const bool signed_ = rest.starts_with('-') || rest.starts_with('+');
    if (signed_) {
        rest.remove_prefix(1);
    }
    for (const std::string_view word : {".inf", ".Inf", ".INF"}) {
        if (rest == word) {
            return true;
        }
    }
    return !signed_ && (text == ".nan" || text == ".NaN" || text == ".NAN");
}

// "[0-9]{4}-[0-9]{1,2}-[0-9]{1,2}", then anything.
bool starts_with_date(std::string_view text) {
    // done() is deliberately not asked for: "2024-1-5" and "2024-01-05 backup" both count, which
    // covers timestamps without parsing the time.
    Scan s(text);
    for (int i = 0; i < 4; ++i) {
        if (!s.eat_any(k_digits)) {
            return false;
        }
    }
    for (int part = 0; part < 2; ++part) {
        if (!s.eat('-') || !s.eat_any(k_digits)) {
            return false;
        }
        s.eat_any(k_digits);
    }
    return true;
}

// Booleans, nulls and the merge and value keys, y and n included (YAML 1.1).
constexpr std::array<std::string_view, 29> k_words = {
    "",    "~",    "null", "Null", "NULL",  "yes",   "Yes",   "YES", "no", "No",
    "NO",  "true", "True", "TRUE", "false", "False", "FALSE", "on",  "On", "ON",
    "off", "Off",  "OFF",  "y",    "Y",     "n",     "N",     "<<",  "="};

}  // namespace

bool is_printable(char32_t c) {
    // Line feed, carriage return, U+0085, U+2028 and U+2029 are left out, so double_quoted_inside
    // escapes them instead of copying them.
    return c == 0x09 || (c >= 0x20 && c <= 0x7E) ||
           (c >= 0xA0 && c <= 0xD7FF && c != 0x2028 && c != 0x2029) ||
           (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

bool all_printable(std::string_view text) {
    for (std::size_t at = 0; at < text.size();) {
        // The loop has no increment of its own; next_code_point moves `at`. Bytes that do not
        // decode make the text unprintable.
        const auto c = infra::next_code_point(text, at);
        if (!c || !is_printable(*c)) {
            return false;
        }
    }
    return true;
}

bool has_line_break(std::string_view text) {
    // Beyond CR and LF, these are the UTF-8 bytes of U+0085, U+2028 and U+2029.
    return text.find_first_of("\r\n") != std::string_view::npos ||
           text.find("\xC2\x85") != std::string_view::npos ||
           text.find("\xE2\x80\xA8") != std::string_view::npos ||
           text.find("\xE2\x80\xA9") != std::string_view::npos;
}

bool resolves_to_non_string(std::string_view scalar) {
    // Comparison is exact, so "True" matches and "tRUE" does not.
    for (const std::string_view word : k_words) {
        if (scalar == word) {
            return true;
        }
    }
    return is_integer(scalar) || is_float(scalar) || starts_with_date(scalar);
}

// Judges characters only, and an empty value passes; position and meaning are left to stays_plain.
bool is_plain_safe(std::string_view value) {
    for (const char c : value) {
        if (!(is_letter(c) || is_digit(c) ||
              std::string_view("._-/+@=:").find(c) != std::string_view::npos)) {
            return false;
        }
    }
    return true;
}

// Unlike is_name, accepts dots and the empty string.
bool is_word(std::string_view value) {
    for (const char c : value) {
        if (!(is_letter(c) || is_digit(c) || c == '.' || c == '_' || c == '-')) {
            return false;
        }
    }
    return true;
}

bool is_name(std::string_view value) {
    for (const char c : value) {
        if (!(is_letter(c) || is_digit(c) || c == '_' || c == '-')) {
            return false;
        }
    }
    return !value.empty();
}

bool stays_inside_plain(std::string_view text, bool in_flow) {
    const auto blank = [](char c) { return c == ' ' || c == '\t'; };
    const auto flow_indicator = [](char c) {
        return std::string_view(",[]{}").find(c) != std::string_view::npos;
    };
    for (std::size_t at = 0; at < text.size(); ++at) {
        const char c = text[at];
        const bool last = at + 1 == text.size();
        // A colon ends a plain scalar before a blank or at the end, and a hash starts a comment
        // after a blank: "a:b" and "a#b" pass, "a: b" and "a #b" do not. Testing `last` first
        // keeps text[at + 1] in bounds.
        if ((c == ':' &&
             (last || blank(text[at + 1]) || (in_flow && flow_indicator(text[at + 1])))) ||
            (c == '#' && at > 0 && blank(text[at - 1])) || (in_flow && flow_indicator(c))) {
            return false;
        }
    }
    return true;
}

bool stays_plain(std::string_view plain, std::string_view value, bool in_flow) {
    const auto blank = [](char c) { return c == ' ' || c == '\t'; };
    // The filled scalar as a whole: text around the value may end it or make it a key.
    return !plain.empty() && is_plain_safe(value) && stays_inside_plain(plain, in_flow) &&
           !blank(plain.front()) && !blank(plain.back()) &&
           std::string_view("-?:,[]{}#&*!|>'\"%@`=").find(plain.front()) ==
               std::string_view::npos &&
           !(in_flow && value.find(':') != std::string_view::npos) &&
           !resolves_to_non_string(plain);
}

bool starts_with_document_marker(std::string_view line) {
    // "---" and "--- a" match, "----" does not. The size test guards line[3].
    return (line.starts_with("---") || line.starts_with("...")) &&
           (line.size() == 3 || line[3] == ' ' || line[3] == '\t');
}

// Returns the content without the surrounding quotes. With escape_blanks, "a b" becomes "a\x20b",
// so no literal space or tab remains.
std::string double_quoted_inside(std::string_view text, bool escape_blanks) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t start = at;
        const auto code = infra::next_code_point(text, at);
        if (!code) {
            // Not text: the byte as a code point of its own, never joined to what follows.
            out += fmt::format("\\x{:02X}", static_cast<unsigned char>(text[start]));
            continue;
        }
        // The order matters from here: backslash, quote, tab and space are printable too, so their
        // cases must precede the is_printable copy. The numeric escapes have fixed widths of 2, 4
        // and 8 digits, so a hex digit following one in the text is not absorbed into it.
        const char32_t c = *code;
        if (c == '\\' || c == '"') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t' && escape_blanks) {
            out += "\\t";
        } else if (c == ' ' && escape_blanks) {
            out += "\\x20";
        } else if (is_printable(c)) {
            out.append(text.substr(start, at - start));
        } else if (c <= 0xFF) {
            out += fmt::format("\\x{:02X}", static_cast<unsigned>(c));
        } else if (c <= 0xFFFF) {
            out += fmt::format("\\u{:04X}", static_cast<unsigned>(c));
        } else {
            out += fmt::format("\\U{:08X}", static_cast<unsigned>(c));
        }
    }
    return out;
}

// Doubles each dollar, since Compose reads "$$" as a literal one: "a$b" becomes "a$$b". Apply it
// once per value; a second pass would double the dollars again.
std::string compose_escaped(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (const char c : value) {
        out += c;
        if (c == '$') {
            out += '$';
        }
    }
    return out;
}

}  // namespace corlen::compose_template::yaml
