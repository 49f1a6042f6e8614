// Reads one SQL statement token by token as a MySQL or MariaDB server's lexer reads it, so a check
// of a statement sees the statement the server will run: blanks and comments are passed over, the
// text of an executable comment (/*!50003 ... */) is code, and anything the reader cannot read for
// certain as the server does is a token of its own (`Tok::bad`) that no rule takes.
//
// Thread safety: a lexer or reader belongs to one thread at a time; the functions are pure.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "infra/mysql_pool.hpp"

namespace corlen::backup::sql {

// ASCII letters compared without regard to case, as the server compares keywords.
[[nodiscard]] char lower(char c);
[[nodiscard]] bool equal_nocase(std::string_view a, std::string_view b);
[[nodiscard]] bool starts_nocase(std::string_view text, std::string_view start);
[[nodiscard]] bool is_digit(unsigned char c);

enum class Tok { end, word, name, string, number, user_var, system_var, punct, bad };

struct Token {
    Tok kind = Tok::end;
    // A word or number as written; a quoted name or string between its quotes, escapes and
    // doubled quotes as written; a variable's name after its '@' or "@@"; punctuation itself.
    std::string_view text;
    char quote = 0;  // of a quoted name or string
};

// Reads a statement token by token as the server's lexer does: blanks and comments pass, an
// executable comment's text is code (except MariaDB's "/*M!999999", which no server runs), and
// anything it cannot read for certain is `Tok::bad`.
class Lexer {
  public:
    Lexer(std::string_view text, const infra::MySqlQuoting& quoting)
        : m_text(text), m_quoting(quoting) {}

    [[nodiscard]] Token next();

  private:
    [[nodiscard]] unsigned char peek(std::size_t ahead) const;
    // False for a comment the server may read otherwise: unterminated, or begun inside an
    // executable comment.
    [[nodiscard]] bool pass_blanks();

    [[nodiscard]] Token quoted(Tok kind, bool escapes);
    [[nodiscard]] Token variable();
    [[nodiscard]] Token number();

    std::string_view m_text;
    infra::MySqlQuoting m_quoting;
    std::size_t m_pos = 0;
    bool m_executable = false;  // inside /*! ... */
};

// The tokens of a statement with one token of lookahead.
class Reader {
  public:
    Reader(std::string_view text, const infra::MySqlQuoting& quoting) : m_lexer(text, quoting) {
        m_next = m_lexer.next();
    }

    [[nodiscard]] const Token& peek() const { return m_next; }
    Token take() {
        Token taken = m_next;
        if (m_next.kind != Tok::end && m_next.kind != Tok::bad) {
            m_next = m_lexer.next();
        }
        return taken;
    }
    [[nodiscard]] bool at_word(std::string_view word) const {
        return m_next.kind == Tok::word && equal_nocase(m_next.text, word);
    }
    bool word(std::string_view word) {
        if (!at_word(word)) {
            return false;
        }
        take();
        return true;
    }
    bool punct(std::string_view text) {
        if (m_next.kind != Tok::punct || m_next.text != text) {
            return false;
        }
        take();
        return true;
    }
    // The statement ends here: nothing follows but a ';' of its own.
    bool finished() {
        punct(";");
        return m_next.kind == Tok::end;
    }

  private:
    Lexer m_lexer;
    Token m_next;
};

// A name as the server takes it: a word as written, a quoted one without its quotes; none for
// any other token.
[[nodiscard]] std::optional<std::string> name_of(const Token& token);

struct QualifiedName {
    std::optional<std::string> database;
    std::string name;
};

// "name" or "database.name", taken from `reader`; none when the tokens are not a name.
[[nodiscard]] std::optional<QualifiedName> qualified_name(Reader& reader);

}  // namespace corlen::backup::sql
