// Reads an SQL script into its statements, as the mysql client reads a file in batch and binary
// mode (`mysql --binary-mode < file`), so a restore can send a table's dump over its own
// connection. Each statement goes to the server exactly as the file holds it, from its first byte
// to its delimiter: empty lines, comments of every kind and blanks inside it stay, so the body of
// a stored program comes back as it was written. Between statements, blanks and comments are
// passed over, and DELIMITER lines (the only client commands) change the delimiter, which is found
// outside quotes and comments. Outside quotes and comments the client's backslash rules hold, as
// the archives mysqldump made need them: "\N" stays, "\-" (the dump's request to refuse client
// commands) and a backslash that ends a line are dropped, any other command is refused; inside a
// comment a backslash is text. Quotes read as the session's SQL mode says. A statement without a
// delimiter at the end of the script still counts.
// The text comes piece by piece as it streams in, and a statement is handed out as soon as its
// delimiter is read, so what is held is at most the statement under way and one piece; a limit
// stops a statement (or a DELIMITER line) that grows past it, so what is held stays bounded
// whatever the script holds.
//
// Thread safety: a script belongs to one thread at a time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "infra/mysql_pool.hpp"

namespace corlen::backup {

class SqlScript {
  public:
    struct Statement {
        std::string text;        // without its delimiter, as the client sends it
        std::uint64_t line = 0;  // where it began (from 1), as the client's errors name it
    };

    SqlScript();

    // Appends `data` to what is left to read. After `finish`, none may follow.
    void feed(std::string_view data);
    // Says the script ends with what was fed.
    void finish();
    // How the session reads quotes, as the server said after the last statement: the client
    // follows it, so a statement that changes the SQL mode changes how those after it are read.
    void set_quoting(infra::MySqlQuoting quoting) { m_quoting = quoting; }
    // Statements longer than `bytes` are not read to their end: `next` fails for the first one
    // and `over_limit` says why. No limit until one is set.
    void set_limit(std::size_t bytes) { m_limit = bytes; }
    // Whether `next` failed for a statement longer than the limit.
    [[nodiscard]] bool over_limit() const { return m_over_limit; }
    // How the session reads quotes as the script reads them now.
    [[nodiscard]] const infra::MySqlQuoting& quoting() const { return m_quoting; }
    // Takes the text of a statement that ran as room for the next one, when it holds more than
    // what the next has now: a statement of rows (about 1 MiB) is then neither grown from nothing
    // nor given fresh pages by the system.
    void reuse(std::string spare);

    // The next statement; none when more text is needed, or after `finish` at the end. Fails with
    // the line the client would print for a command it does not run in binary mode ("ERROR at
    // line 3: Unknown command '\!'.") or a DELIMITER line without a delimiter, or with "statement
    // at line 3 is longer than {limit} bytes" (`over_limit`).
    [[nodiscard]] std::expected<std::optional<Statement>, std::string> next();

  private:
    enum class Step { statement, more, again };
    // Bytes a scan of the text stops at.
    using Stops = std::array<bool, 256>;

    [[nodiscard]] std::expected<Step, std::string> read_line_start();
    [[nodiscard]] std::expected<Step, std::string> read_between();
    [[nodiscard]] std::expected<Step, std::string> read_statement();
    [[nodiscard]] std::expected<Step, std::string> backslash();
    [[nodiscard]] std::expected<Step, std::string> delimiter_command(std::string_view line);
    [[nodiscard]] bool pass_comment();
    [[nodiscard]] std::optional<Statement> end_of_script();
    [[nodiscard]] bool beyond_limit(std::size_t statement_bytes) const;
    [[nodiscard]] std::string too_long(std::uint64_t line);
    [[nodiscard]] std::size_t scan(const Stops& stops) const;
    [[nodiscard]] int peek(std::size_t ahead) const;
    [[nodiscard]] bool at_delimiter() const;
    [[nodiscard]] bool at_line_comment(bool in_statement) const;
    [[nodiscard]] bool at_plain_comment() const;
    [[nodiscard]] bool lacks_lookahead() const;
    [[nodiscard]] const Stops& quote_stops() const;
    void new_line();
    void keep_until(std::size_t end);
    void drop(std::size_t bytes);
    void set_delimiter(std::string delimiter);

    std::string m_data;  // fed and not read yet, from `m_pos`
    std::size_t m_pos = 0;
    bool m_finished = false;
    infra::MySqlQuoting m_quoting;

    std::string m_delimiter;
    Stops m_code_stops{};  // of a statement's text outside quotes and comments
    bool m_in_statement = false;
    // The statement under way: its text before `m_kept`, then `m_data` from `m_kept` to `m_pos`.
    std::string m_statement;
    std::size_t m_kept = 0;
    std::uint64_t m_line = 1;        // of the text at `m_pos`
    std::uint64_t m_start_line = 1;  // the last line begun while no statement was under way
    bool m_line_start = true;        // `m_pos` begins a line outside any statement or comment
    char m_quote = 0;                // the quote of the string or name under way
    bool m_comment = false;          // in /* */
    bool m_line_comment = false;     // in -- or #, up to the end of the line
    std::optional<Statement> m_ready;
    std::size_t m_limit = static_cast<std::size_t>(-1);
    bool m_over_limit = false;
};

}  // namespace corlen::backup
