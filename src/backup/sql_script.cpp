/*
 * Cuts script text that arrives in pieces into statements. Each turn of `next` runs one of three
 * readers: one for the start of a line, where a DELIMITER command may stand, one for text between
 * statements and one for the inside of a statement. They share the reading position `m_pos` and
 * answer with a finished statement, a call for more text or another turn. Their state lives in
 * members, so a quote, comment or statement may span pieces. The caller feeds, calls `next` until
 * it gives none, feeds again, and calls `finish` before the last round, as the final bytes may be
 * held back until then.
 */
#include "backup/sql_script.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace corlen::backup {
namespace {

constexpr std::string_view k_delimiter_command = "delimiter";
// Room enough to tell "delimiter" at the start of a line after a few blanks; more blanks than
// that read the line as a statement, as no dump writes them.
constexpr std::size_t k_command_lookahead = 64;
// What `peek` gives for the end of the line or of the script.
constexpr int k_line_end = -1;

// Takes an int so that the answer of `peek` can be tested directly. `k_line_end` is no blank, so a
// caller that accepts the line's end tests for it as well.
bool is_space(int c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::array<bool, 256> stops_of(std::string_view bytes) {
    std::array<bool, 256> stops{};
    for (const char c : bytes) {
        stops[static_cast<unsigned char>(c)] = true;
    }
    return stops;
}

}  // namespace

SqlScript::SqlScript() {
    set_delimiter(";");
}

void SqlScript::feed(std::string_view data) {
    // Read text is cut off only once it makes up half the buffer, so a cut moves no more bytes
    // than it frees: with 100 bytes held and 60 read, 40 move.
    if (m_pos > 0 && m_pos >= m_data.size() / 2) {
        // The read part of the statement under way may still lie only in `m_data`, and the erase
        // would lose it.
        if (m_in_statement) {
            keep_until(m_pos);
        }
        m_data.erase(0, m_pos);
        m_pos = 0;
        m_kept = 0;
    }
    m_data.append(data);
}

void SqlScript::reuse(std::string spare) {
    if (spare.capacity() > m_statement.capacity()) {
        // The next statement may have begun already, so its text so far is copied into the larger
        // buffer before that buffer takes its place.
        spare.assign(m_statement);
        m_statement = std::move(spare);
    }
}

void SqlScript::finish() {
    m_finished = true;
}

std::expected<std::optional<SqlScript::Statement>, std::string> SqlScript::next() {
    for (;;) {
        // The two flags are never set together: `new_line` sets `m_line_start` only outside a
        // statement, and `read_line_start` clears it before a statement can begin.
        auto step = m_line_start     ? read_line_start()
                    : m_in_statement ? read_statement()
                                     : read_between();
        if (!step) {
            return std::unexpected(std::move(step.error()));
        }
        if (*step == Step::statement) {
            Statement ready = std::move(*m_ready);
            m_ready.reset();
            // A statement that lies whole within one piece gets here without passing the check on
            // held text below, so its size is tested here too. A text of exactly the limit passes.
            if (beyond_limit(ready.text.size())) {
                return std::unexpected(too_long(ready.line));
            }
            return ready;
        }
        if (*step == Step::again) {
            continue;
        }
        // Read so far: the statement under way, or a line that may be a DELIMITER command.
        const std::size_t held = m_in_statement ? m_statement.size() + (m_pos - m_kept)
                                 : m_line_start ? m_data.size() - m_pos
                                                : 0;
        // A comment between statements counts as nothing here, however long it is, while a comment
        // inside a statement counts as part of it.
        if (beyond_limit(held)) {
            return std::unexpected(too_long(m_in_statement ? m_start_line : m_line));
        }
        if (!m_finished || m_pos < m_data.size()) {
            return std::nullopt;
        }
        // Once this has handed out the last statement, a further call finds none under way and
        // gives none, which tells the caller that the script is over.
        auto last = end_of_script();
        if (last && beyond_limit(last->text.size())) {
            return std::unexpected(too_long(last->line));
        }
        return last;
    }
}

bool SqlScript::beyond_limit(std::size_t statement_bytes) const {
    return statement_bytes > m_limit;
}

std::string SqlScript::too_long(std::uint64_t line) {
    m_over_limit = true;
    return fmt::format("statement at line {} is longer than {} bytes", line, m_limit);
}

std::optional<SqlScript::Statement> SqlScript::end_of_script() {
    if (!m_in_statement) {
        return std::nullopt;
    }
    // The script's end is the last statement's delimiter.
    keep_until(m_data.size());
    // A quote or comment still open is closed along with the statement, so an unfinished string
    // goes out as it stands and raises no error here.
    m_in_statement = false;
    m_quote = 0;
    m_comment = false;
    m_line_comment = false;
    Statement last{std::move(m_statement), m_start_line};
    m_statement.clear();
    return last;
}

std::expected<SqlScript::Step, std::string> SqlScript::read_line_start() {
    // A DELIMITER command is read as a whole line; anything else as it streams.
    const std::string_view rest = std::string_view(m_data).substr(m_pos);
    // With only blanks left, or nothing at all, the search gives npos, which is cut to the length
    // of `rest`. The word is then empty and still counts as a match, so the next piece can decide.
    const std::size_t blanks = std::min(rest.find_first_not_of(" \t\r\v\f"), rest.size());
    const std::string_view word = rest.substr(blanks, k_delimiter_command.size());
    bool matches = true;
    for (std::size_t i = 0; i < word.size() && matches; ++i) {
        matches = lower(word[i]) == k_delimiter_command[i];
    }
    const bool whole = matches && word.size() == k_delimiter_command.size();
    const std::size_t end = whole ? rest.find('\n', blanks) : std::string_view::npos;
    // The line is measured before its end has arrived, so a DELIMITER line that never ends cannot
    // pile up piece after piece.
    if (whole && beyond_limit(std::min(end, rest.size()))) {
        return std::unexpected(too_long(m_line));
    }
    // Waits while the text may still become a command: a piece that ends in "DELI" is held,
    // whereas "DROP" differs at its second letter and is read on at once.
    if (!m_finished && end == std::string_view::npos &&
        (whole || (matches && blanks < k_command_lookahead))) {
        return Step::more;
    }
    m_line_start = false;
    if (!whole) {
        return Step::again;
    }
    const std::size_t line_end = std::min(end, rest.size());
    auto done = delimiter_command(rest.substr(blanks, line_end - blanks));
    // The newline stays unread, so that `read_between` meets it and `new_line` counts it.
    m_pos += line_end;
    return done;
}

std::expected<SqlScript::Step, std::string> SqlScript::delimiter_command(std::string_view line) {
    // As the client: the command word runs to the first blank; so does an unquoted argument.
    std::size_t at = 0;
    while (at < line.size() && !is_space(line[at])) {
        ++at;
    }
    while (at < line.size() && is_space(line[at])) {
        ++at;
    }
    char quote = 0;
    // A quoted argument has to be closed: '$$' in quotes gives the delimiter $$, but without the
    // second quote `quote` is still set after the loop and the line fails.
    if (at < line.size() && (line[at] == '\'' || line[at] == '"' || line[at] == '`')) {
        quote = line[at++];
    }
    std::string delimiter;
    for (; at < line.size(); ++at) {
        if (line[at] == '\\' && at + 1 < line.size()) {
            delimiter += line[++at];
            continue;
        }
        if (line[at] == (quote != 0 ? quote : ' ')) {
            quote = 0;
            break;
        }
        delimiter += line[at];
    }
    if (delimiter.empty() || quote != 0) {
        return std::unexpected(
            fmt::format("ERROR at line {}: DELIMITER must be followed by a 'delimiter' character "
                        "or string",
                        m_line));
    }
    // Looks at the whole line, including what follows the argument. The test for a missing
    // argument comes first, so its message wins when both apply.
    if (line.find('\\') != std::string_view::npos) {
        return std::unexpected(fmt::format(
            "ERROR at line {}: DELIMITER cannot contain a backslash character", m_line));
    }
    set_delimiter(std::move(delimiter));
    return Step::again;
}

// The delimiter must not be empty, since its first byte is read here and `lacks_lookahead`
// subtracts one from its length. The stop table is built anew, so after a change from ";" to "$$"
// a semicolon no longer interrupts the scan.
void SqlScript::set_delimiter(std::string delimiter) {
    m_delimiter = std::move(delimiter);
    m_code_stops = stops_of("'\"`\\#-/\n");
    m_code_stops[static_cast<unsigned char>(m_delimiter.front())] = true;
}

std::expected<SqlScript::Step, std::string> SqlScript::read_between() {
    // The comment may have been open when the last piece ran out, so it is finished before
    // anything else is read.
    if (m_comment || m_line_comment) {
        if (!pass_comment()) {
            return Step::more;
        }
    }
    // A newline is not skipped with the other blanks: it must go through `new_line`, which counts
    // it and has the next line checked for a DELIMITER command.
    while (m_pos < m_data.size() && m_data[m_pos] != '\n' && is_space(m_data[m_pos])) {
        ++m_pos;
    }
    if (m_pos == m_data.size()) {
        return Step::more;
    }
    if (m_data[m_pos] == '\n') {
        new_line();
        return Step::again;
    }
    if (lacks_lookahead()) {
        return Step::more;
    }
    if (m_data[m_pos] == '\\') {
        return backslash();
    }
    // Tested before the comments, so a delimiter such as "#" is taken as the delimiter and does
    // not open a comment.
    if (at_delimiter()) {
        m_pos += m_delimiter.size();  // an empty statement: nothing to send
        return Step::again;
    }
    if (at_line_comment(false)) {
        m_line_comment = true;
        return Step::again;
    }
    if (at_plain_comment()) {
        m_comment = true;
        m_pos += 2;
        return Step::again;
    }
    m_in_statement = true;
    // Nothing is copied yet. The statement's bytes stay in `m_data` from here on, until its end, a
    // dropped backslash or a cut in `feed` moves them to `m_statement`.
    m_kept = m_pos;
    return read_statement();
}

std::expected<SqlScript::Step, std::string> SqlScript::read_statement() {
    while (m_pos < m_data.size()) {
        if (m_comment || m_line_comment) {
            if (!pass_comment()) {
                return Step::more;
            }
            continue;
        }
        const bool quoted = m_quote != 0;
        m_pos = scan(quoted ? quote_stops() : m_code_stops);
        if (m_pos == m_data.size()) {
            return Step::more;
        }
        const char c = m_data[m_pos];
        if (c == '\n') {
            new_line();
            continue;
        }
        // A doubled quote needs no case of its own: in 'it''s' the first of the pair closes the
        // string and the second opens it again, and both bytes stay in the text.
        if (quoted && c == m_quote) {
            m_quote = 0;
            ++m_pos;
            continue;
        }
        if (lacks_lookahead()) {
            return Step::more;
        }
        if (c == '\\') {
            if (!quoted) {
                return backslash();
            }
            if (peek(1) == k_line_end) {
                drop(1);  // the client drops a backslash that ends a line, in a string too
            } else {
                // The escaped byte is passed together with its backslash, so the middle quote of
                // 'it\'s' does not close the string.
                m_pos += 2;
            }
            continue;
        }
        // From here on the text is outside quotes: within them the scan stops only at a newline,
        // the closing quote or a backslash, and those are handled above.
        if (at_delimiter()) {
            keep_until(m_pos);
            m_pos += m_delimiter.size();
            m_in_statement = false;
            m_ready = Statement{std::move(m_statement), m_start_line};
            m_statement.clear();
            return Step::statement;
        }
        if (at_line_comment(true)) {
            m_line_comment = true;
        } else if (at_plain_comment()) {
            m_comment = true;
            m_pos += 2;
        } else {
            if (c == '\'' || c == '"' || c == '`') {
                m_quote = c;
            }
            ++m_pos;
        }
    }
    return Step::more;
}

std::expected<SqlScript::Step, std::string> SqlScript::backslash() {
    // Callers check `lacks_lookahead` first, so a line end seen here is a real one and not just
    // the end of a piece.
    const int escaped = peek(1);
    if (escaped == k_line_end) {
        drop(1);  // the client drops a backslash that ends a line
        return Step::again;
    }
    if (escaped == '-') {
        drop(2);  // the dump's request to refuse client commands: none run here
        return Step::again;
    }
    if (escaped == 'N') {  // NULL
        // `read_between` comes here before it has marked a statement as begun, so one that starts
        // with "\N" is begun here.
        if (!m_in_statement) {
            m_in_statement = true;
            m_kept = m_pos;
        }
        m_pos += 2;
        return Step::again;
    }
    return std::unexpected(fmt::format("ERROR at line {}: Unknown command '\\{}'.", m_start_line,
                                       static_cast<char>(escaped)));
}

bool SqlScript::pass_comment() {
    if (m_line_comment) {
        const std::size_t end = m_data.find('\n', m_pos);
        // Without a newline the whole piece belongs to the comment and the flag stays set for the
        // next one. A newline that is found is left for the caller to count.
        m_pos = std::min(end, m_data.size());
        m_line_comment = end == std::string::npos;
        return !m_line_comment;
    }
    static const Stops k_comment_stops = stops_of("*\n");
    for (;;) {
        m_pos = scan(k_comment_stops);
        if (m_pos == m_data.size()) {
            return false;
        }
        if (m_data[m_pos] == '\n') {
            new_line();
            continue;
        }
        if (m_pos + 1 == m_data.size() && !m_finished) {
            return false;
        }
        if (peek(1) == '/') {
            m_comment = false;
            m_pos += 2;
            return true;
        }
        ++m_pos;
    }
}

void SqlScript::new_line() {
    ++m_line;
    ++m_pos;
    if (!m_in_statement) {
        m_start_line = m_line;
        m_line_start = !m_comment;
    }
}

void SqlScript::keep_until(std::size_t end) {
    m_statement.append(m_data, m_kept, end - m_kept);
    m_kept = end;
}

void SqlScript::drop(std::size_t bytes) {
    // In "SELECT \" followed by a newline and "1", the text before the backslash is saved first
    // and `m_kept` then moves past it, so the statement loses just that byte.
    if (m_in_statement) {
        keep_until(m_pos);
    }
    m_pos += bytes;
    m_kept = m_pos;
}

std::size_t SqlScript::scan(const Stops& stops) const {
    const auto* data = reinterpret_cast<const unsigned char*>(m_data.data());
    std::size_t at = m_pos;
    while (at < m_data.size() && !stops[data[at]]) {
        ++at;
    }
    return at;
}

int SqlScript::peek(std::size_t ahead) const {
    const std::size_t at = m_pos + ahead;
    // The cast keeps a byte of 0xFF at 255; as a signed char it would be -1, the same as
    // `k_line_end`.
    return at < m_data.size() && m_data[at] != '\n' ? static_cast<unsigned char>(m_data[at])
                                                    : k_line_end;
}

bool SqlScript::at_delimiter() const {
    return std::string_view(m_data).substr(m_pos, m_delimiter.size()) == m_delimiter;
}

// "#", or "--": in a statement only with a blank or the line's end after it, as the server reads
// it ("1--1" is a sum); between statements always, as the client passes over such lines.
bool SqlScript::at_line_comment(bool in_statement) const {
    const char c = m_data[m_pos];
    return c == '#' || (c == '-' && peek(1) == '-' &&
                        (!in_statement || is_space(peek(2)) || peek(2) == k_line_end));
}

// "/*", but not an executable comment ("/*!", "/*M!") or a hint ("/*+"), which are code.
bool SqlScript::at_plain_comment() const {
    return m_data[m_pos] == '/' && peek(1) == '*' && peek(2) != '!' && peek(2) != '+' &&
           !(peek(2) == 'M' && peek(3) == '!');
}

// Whether the byte at `m_pos` needs more text after it to be read: "/*M!", or the delimiter.
bool SqlScript::lacks_lookahead() const {
    // With the delimiter ";" four bytes must be at hand, so "SELECT 1;" at the end of a piece is
    // handed out only after three more bytes or `finish`.
    const std::size_t lookahead = std::max<std::size_t>(3, m_delimiter.size() - 1);
    return !m_finished && m_data.size() - m_pos <= lookahead;
}

const SqlScript::Stops& SqlScript::quote_stops() const {
    static const Stops k_single = stops_of("'\\\n");
    static const Stops k_double = stops_of("\"\\\n");
    static const Stops k_back = stops_of("`\n");
    static const Stops k_single_plain = stops_of("'\n");
    static const Stops k_double_plain = stops_of("\"\n");
    if (m_quote == '`') {
        return k_back;
    }
    // With escapes on, the last quote of 'C:\' is escaped and the string goes on; with them off,
    // it closes there. Under `ansi_quotes` a double-quoted text is a name, where a backslash is
    // plain.
    const bool escapes = m_quoting.backslash_escapes && !(m_quote == '"' && m_quoting.ansi_quotes);
    if (m_quote == '"') {
        return escapes ? k_double : k_double_plain;
    }
    return escapes ? k_single : k_single_plain;
}

}  // namespace corlen::backup
