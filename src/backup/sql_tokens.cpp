/*
 * Turns the text of one statement into tokens and builds names from them. `Lexer::next` passes
 * blanks and comments, then lets the first byte choose how the token is read. Between calls it
 * keeps only its position and whether it is inside an executable comment. Token texts are views,
 * mostly into the statement, which must outlive them; `name_of` and `qualified_name` return
 * copies. `Tok::bad` is final: `Reader::take` reads no further after it.
 */
#include "backup/sql_tokens.hpp"

namespace corlen::backup::sql {
namespace {

bool is_blank(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Bytes from 0x80 up count as part of a word, so an unquoted name in UTF-8 stays one token.
bool is_word_byte(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c) || c == '_' ||
           c == '$' || c >= 0x80;
}

}  // namespace

char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equal_nocase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i])) {
            return false;
        }
    }
    return true;
}

bool starts_nocase(std::string_view text, std::string_view start) {
    return text.size() >= start.size() && equal_nocase(text.substr(0, start.size()), start);
}

bool is_digit(unsigned char c) {
    return c >= '0' && c <= '9';
}

Token Lexer::next() {
    if (!pass_blanks()) {
        return {Tok::bad, {}};
    }
    if (m_pos >= m_text.size()) {
        return {m_executable ? Tok::bad : Tok::end, {}};
    }
    const auto c = static_cast<unsigned char>(m_text[m_pos]);
    // Has to come before the string case, which takes every double quote that is left.
    if (c == '`' || (c == '"' && m_quoting.ansi_quotes)) {
        return quoted(Tok::name, false);
    }
    if (c == '\'' || c == '"') {
        return quoted(Tok::string, m_quoting.backslash_escapes);
    }
    if (c == '@') {
        return variable();
    }
    if (c == '\\' && peek(1) == 'N') {
        m_pos += 2;
        return {Tok::word, "\\N"};
    }
    // Tested before words, because digits are word bytes too and "12" would otherwise come out as
    // a word.
    if (is_digit(c) || (c == '.' && is_digit(peek(1)))) {
        return number();
    }
    if (is_word_byte(c)) {
        const std::size_t start = m_pos;
        while (m_pos < m_text.size() && is_word_byte(m_text[m_pos])) {
            ++m_pos;
        }
        return {Tok::word, m_text.substr(start, m_pos - start)};
    }
    // The position does not move, so another call gives `Tok::bad` again.
    if (c < 0x20 || c == 0x7F || c == '\\') {
        return {Tok::bad, {}};
    }
    // Only ":=" is joined; other operators come byte by byte, so "<=" is two tokens.
    const std::size_t width = c == ':' && peek(1) == '=' ? 2 : 1;
    m_pos += width;
    return {Tok::punct, m_text.substr(m_pos - width, width)};
}

unsigned char Lexer::peek(std::size_t ahead) const {
    // Gives 0 past the end, which is no digit, blank or word byte, so loops built on it stop there
    // by themselves.
    return m_pos + ahead < m_text.size() ? m_text[m_pos + ahead] : 0;
}

bool Lexer::pass_blanks() {
    for (;;) {
        while (m_pos < m_text.size() && is_blank(m_text[m_pos])) {
            ++m_pos;
        }
        if (m_pos >= m_text.size()) {
            return true;
        }
        const char c = m_text[m_pos];
        const bool line_comment =
            c == '#' || (c == '-' && peek(1) == '-' &&
                         (m_pos + 2 >= m_text.size() || is_blank(peek(2)) || peek(2) < 0x20));
        if (line_comment) {
            m_pos = std::min(m_text.find('\n', m_pos), m_text.size());
            continue;
        }
        if (m_executable && c == '*' && peek(1) == '/') {
            m_executable = false;
            m_pos += 2;
            continue;
        }
        if (c != '/' || peek(1) != '*') {
            return true;
        }
        if (m_executable) {
            return false;
        }
        if (peek(2) == '!' || (peek(2) == 'M' && peek(3) == '!')) {
            m_pos += peek(2) == '!' ? 3 : 4;
            const std::size_t digits = m_pos;
            while (m_pos < m_text.size() && is_digit(m_text[m_pos])) {
                ++m_pos;
            }
            // The version no server reaches: how MariaDB's dumps mark a line for its own
            // client alone.
            const bool never = m_text.substr(digits, m_pos - digits) == "999999";
            if (!never) {
                m_executable = true;
                continue;
            }
        }
        const std::size_t end = m_text.find("*/", m_pos + 2);
        if (end == std::string_view::npos) {
            return false;
        }
        m_pos = end + 2;
    }
}

Token Lexer::quoted(Tok kind, bool escapes) {
    const char quote = m_text[m_pos];
    const std::size_t start = ++m_pos;
    while (m_pos < m_text.size()) {
        const char c = m_text[m_pos];
        if (c == '\\' && escapes) {
            // If the backslash is the last byte, this goes one past the end; the loop then stops
            // and the token is bad.
            m_pos += 2;
            continue;
        }
        if (c == quote) {
            // A doubled quote stays in the token as written: 'it''s' gives it''s, and for names
            // `name_of` undoubles it later.
            if (peek(1) == static_cast<unsigned char>(quote)) {
                m_pos += 2;
                continue;
            }
            ++m_pos;
            return {kind, m_text.substr(start, m_pos - 1 - start), quote};
        }
        ++m_pos;
    }
    // The position is now at the end or past it, so a further `next` could answer `Tok::end`; the
    // reader must stop at this token.
    return {Tok::bad, {}};
}

Token Lexer::variable() {
    const bool system = peek(1) == '@';
    m_pos += system ? 2 : 1;
    if (m_pos < m_text.size() && !system &&
        (m_text[m_pos] == '\'' || m_text[m_pos] == '"' || m_text[m_pos] == '`')) {
        // An account such as `root`@`localhost` arrives as a name followed by a user variable with
        // the text localhost. Backquotes take no escapes.
        const Token name =
            quoted(Tok::user_var, m_text[m_pos] != '`' && m_quoting.backslash_escapes);
        return name.kind == Tok::bad ? name : Token{Tok::user_var, name.text, name.quote};
    }
    const std::size_t start = m_pos;
    // Dots belong to the name, so "@@session.sql_mode" is a single token with the text
    // session.sql_mode.
    while (m_pos < m_text.size() && (is_word_byte(m_text[m_pos]) || m_text[m_pos] == '.')) {
        ++m_pos;
    }
    if (m_pos == start) {
        return {Tok::bad, {}};
    }
    return {system ? Tok::system_var : Tok::user_var, m_text.substr(start, m_pos - start)};
}

Token Lexer::number() {
    const std::size_t start = m_pos;
    while (is_digit(peek(0))) {
        ++m_pos;
    }
    if (peek(0) == '.') {
        ++m_pos;
        while (is_digit(peek(0))) {
            ++m_pos;
        }
    }
    // An exponent needs a digit, with or without a sign before it: "1e5" and "1e+5" are numbers,
    // while "1e" falls through and becomes a word.
    if ((peek(0) == 'e' || peek(0) == 'E') &&
        (is_digit(peek(1)) || ((peek(1) == '-' || peek(1) == '+') && is_digit(peek(2))))) {
        m_pos += 2;
        while (is_digit(peek(0))) {
            ++m_pos;
        }
    }
    if (!is_word_byte(peek(0))) {
        return {Tok::number, m_text.substr(start, m_pos - start)};
    }
    // 0x1F, 0b01, or a name that begins with digits.
    while (m_pos < m_text.size() && is_word_byte(m_text[m_pos])) {
        ++m_pos;
    }
    return {Tok::word, m_text.substr(start, m_pos - start)};
}
// Keywords are not told apart from names, so a caller that cares has to test for them first. The
// NULL token "\N" is refused, though a quoted name may have that text.
std::optional<std::string> name_of(const Token& token) {
    if (token.kind == Tok::word && token.text != "\\N") {
        return std::string(token.text);
    }
    if (token.kind != Tok::name) {
        return std::nullopt;
    }
    std::string name;
    for (std::size_t i = 0; i < token.text.size(); ++i) {
        name += token.text[i];
        if (token.text[i] == token.quote) {
            ++i;  // doubled
        }
    }
    return name;
}

// Tokens taken before a failure are not put back, so after an empty result the reader stands
// somewhere inside the broken name.
std::optional<QualifiedName> qualified_name(Reader& reader) {
    auto first = name_of(reader.take());
    if (!first) {
        return std::nullopt;
    }
    // Blanks around the dot do not matter, as the lexer has passed them. Of "a.b.c" only the first
    // two parts are taken, and ".c" is left for the caller.
    if (!reader.punct(".")) {
        return QualifiedName{std::nullopt, std::move(*first)};
    }
    auto second = name_of(reader.take());
    if (!second) {
        return std::nullopt;
    }
    return QualifiedName{std::move(first), std::move(*second)};
}

}  // namespace corlen::backup::sql
