// Reads an SQL script into its statements as the mysql client reads a file in batch and binary
// mode (`mysql --binary-mode < file`), so a restore can send a table's dump over its own
// connection and the server still gets what the client would have sent: statements end at the
// delimiter outside quotes and comments; DELIMITER lines change it; comments are left out but
// for the executable ones (/*! */, /*M! */, /*+ */); lines that begin with "#" or "--" and empty
// lines are passed over; a statement without a delimiter at the end of the script still counts.
// The text comes piece by piece as it streams in, and a statement is handed out as soon as its
// delimiter is read, so what is held is at most the statement under way and one piece.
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

    // Appends `data` to what is left to read. After `finish`, none may follow.
    void feed(std::string_view data);
    // Says the script ends with what was fed.
    void finish();
    // How the session reads quotes, as the server said after the last statement: the client
    // follows it, so a statement that changes the SQL mode changes how those after it are read.
    void set_quoting(infra::MySqlQuoting quoting) { m_quoting = quoting; }
    // Takes the text of a statement that ran as room for the next one, when it holds more than
    // what the next has now: a statement of rows (about 1 MiB) is then neither grown from nothing
    // nor given fresh pages by the system.
    void reuse(std::string spare);

    // The next statement; none when more text is needed, or after `finish` at the end. Fails with
    // the line the client would print for a command it does not run in binary mode ("ERROR at
    // line 3: Unknown command '\!'.") or a DELIMITER line without a delimiter.
    [[nodiscard]] std::expected<std::optional<Statement>, std::string> next();

  private:
    enum class Step { statement, more, again };
    enum class Skip { none, rest, line };  // of the line under way: its end stays, or not

    [[nodiscard]] std::expected<Step, std::string> read_line_start();
    [[nodiscard]] std::expected<Step, std::string> read_in_line();
    void end_line();
    [[nodiscard]] bool at_delimiter(std::size_t at) const;
    [[nodiscard]] std::size_t available(std::size_t at) const { return m_data.size() - at; }
    void add(std::string_view text);
    [[nodiscard]] std::expected<Step, std::string> delimiter_command(std::string_view line);
    [[nodiscard]] const std::array<bool, 256>& stops() const;

    std::string m_data;  // fed and not read yet, from `m_pos`
    std::size_t m_pos = 0;
    bool m_finished = false;
    infra::MySqlQuoting m_quoting;

    std::string m_delimiter = ";";
    std::string m_statement;
    std::uint64_t m_line = 1;        // of the text at `m_pos`
    std::uint64_t m_start_line = 1;  // the last line begun while no statement was under way
    bool m_line_start = true;        // `m_pos` is the start of a line
    char m_quote = 0;                // the quote of the string or name under way
    bool m_comment = false;          // in /* */
    bool m_executable = false;       // in /*! */ or /*+ */
    bool m_space = false;            // a comment ended: a space before what follows it
    Skip m_skip = Skip::none;
    std::optional<Statement> m_ready;
};

}  // namespace corlen::backup
