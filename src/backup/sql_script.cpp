#include "backup/sql_script.hpp"

#include <array>

#include <fmt/format.h>

namespace corlen::backup {
namespace {

constexpr std::string_view k_delimiter_command = "delimiter";
// Room enough to tell "delimiter" at the start of a line after a few blanks; more blanks than
// that read the line as a statement, as no dump writes them.
constexpr std::size_t k_command_lookahead = 64;

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Bytes a run of plain text stops at: in a string or name, its quote, a backslash and the end of
// the line; elsewhere every byte that may begin a quote, an escape, a comment or the delimiter.
using Stops = std::array<bool, 256>;

Stops stops_of(std::string_view bytes) {
    Stops stops{};
    for (const char c : bytes) {
        stops[static_cast<unsigned char>(c)] = true;
    }
    return stops;
}

}  // namespace

void SqlScript::feed(std::string_view data) {
    if (m_pos > 0 && m_pos >= m_data.size() / 2) {
        m_data.erase(0, m_pos);
        m_pos = 0;
    }
    m_data.append(data);
}

void SqlScript::reuse(std::string spare) {
    if (spare.capacity() > m_statement.capacity()) {
        spare.assign(m_statement);
        m_statement = std::move(spare);
    }
}

void SqlScript::finish() {
    m_finished = true;
}

std::expected<std::optional<SqlScript::Statement>, std::string> SqlScript::next() {
    for (;;) {
        auto step = m_line_start ? read_line_start() : read_in_line();
        if (!step) {
            return std::unexpected(std::move(step.error()));
        }
        if (*step == Step::statement) {
            std::optional<Statement> ready = std::move(m_ready);
            m_ready.reset();
            return ready;
        }
        if (*step == Step::again) {
            continue;
        }
        if (!m_finished || m_pos < m_data.size()) {
            return std::nullopt;
        }
        // The end of the script ends its last line; a statement left without a delimiter runs.
        if (!m_line_start) {
            end_line();
        }
        const std::size_t first = m_statement.find_first_not_of(" \t\n\r\v\f");
        if (first == std::string::npos) {
            m_statement.clear();
            return std::nullopt;
        }
        m_statement.erase(m_statement.find_last_not_of(" \t\n\r\v\f") + 1);
        Statement last{std::move(m_statement), m_start_line};
        m_statement.clear();
        return last;
    }
}

std::expected<SqlScript::Step, std::string> SqlScript::read_line_start() {
    if (m_statement.empty()) {
        m_start_line = m_line;
    }
    if (available(m_pos) < 2 && !m_finished) {
        return Step::more;
    }
    if (m_pos >= m_data.size()) {
        return Step::more;  // the end of the script
    }
    const std::size_t end = m_data.find('\n', m_pos);
    const std::size_t line_end = end == std::string::npos ? m_data.size() : end;
    const std::string_view line = std::string_view(m_data).substr(m_pos, line_end - m_pos);
    // Comment lines and empty lines are passed over whole, even inside a statement.
    if (m_quote == 0 && (line.empty() || line[0] == '#' || line.starts_with("--"))) {
        m_pos = line_end;
        m_skip = Skip::line;
        m_line_start = false;
        return Step::again;
    }
    if (m_quote == 0 && !m_comment && m_statement.empty()) {
        const std::size_t blanks = std::min(line.find_first_not_of(" \t\r\v\f"), line.size());
        const std::string_view word = line.substr(blanks, k_delimiter_command.size());
        bool matches = true;
        for (std::size_t i = 0; i < word.size(); ++i) {
            matches = matches && lower(word[i]) == k_delimiter_command[i];
        }
        const bool whole = matches && word.size() == k_delimiter_command.size();
        // A DELIMITER command is read as a whole line; anything else as it streams.
        if (end == std::string::npos && !m_finished &&
            (whole || (matches && blanks < k_command_lookahead))) {
            return Step::more;
        }
        if (whole) {
            auto done = delimiter_command(line.substr(blanks));
            if (!done) {
                return done;
            }
            m_pos = line_end;
            m_skip = Skip::line;
            m_line_start = false;
            return Step::again;
        }
    }
    m_line_start = false;
    return Step::again;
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
    if (line.find('\\') != std::string_view::npos) {
        return std::unexpected(fmt::format(
            "ERROR at line {}: DELIMITER cannot contain a backslash character", m_line));
    }
    m_delimiter = std::move(delimiter);
    return Step::again;
}

void SqlScript::end_line() {
    if (!m_comment && !m_statement.empty()) {
        m_statement += '\n';
    }
    if (m_statement.find_first_not_of(" \t\n\r\v\f") == std::string::npos) {
        m_statement.clear();
    }
    // Both last for one line of the client's reading.
    m_space = false;
    m_executable = false;
    m_line_start = true;
    ++m_line;
}

bool SqlScript::at_delimiter(std::size_t at) const {
    return std::string_view(m_data).substr(at, m_delimiter.size()) == m_delimiter;
}

void SqlScript::add(std::string_view text) {
    if (m_comment || text.empty()) {
        return;
    }
    if (m_space && !is_space(text.front())) {
        m_statement += ' ';
    }
    m_space = false;
    m_statement.append(text);
}

const std::array<bool, 256>& SqlScript::stops() const {
    static const Stops k_plain = stops_of("'\"`\\#-/*\n");
    static const Stops k_single = stops_of("'\\\n");
    static const Stops k_double = stops_of("\"\\\n");
    static const Stops k_back = stops_of("`\\\n");
    switch (m_quote) {
        case '\'':
            return k_single;
        case '"':
            return k_double;
        case '`':
            return k_back;
        default:
            return k_plain;
    }
}

std::expected<SqlScript::Step, std::string> SqlScript::read_in_line() {
    if (m_skip != Skip::none) {
        const std::size_t end = m_data.find('\n', m_pos);
        if (end == std::string::npos) {
            m_pos = m_data.size();
            return Step::more;
        }
        m_pos = end;
        if (m_skip == Skip::line) {
            // Nothing of a line passed over reaches the statement, not even its end.
            m_skip = Skip::none;
            m_space = false;
            m_executable = false;
            m_line_start = true;
            ++m_line;
            ++m_pos;
            return Step::again;
        }
        m_skip = Skip::none;
    }
    const unsigned char delimiter_start = static_cast<unsigned char>(m_delimiter.front());
    // The most any byte needs to see past itself: "/*M!", or the delimiter.
    const std::size_t lookahead = std::max<std::size_t>(3, m_delimiter.size() - 1);
    while (m_pos < m_data.size()) {
        const char c = m_data[m_pos];
        if (c == '\n') {
            end_line();
            ++m_pos;
            return Step::again;
        }
        if (m_statement.empty() && !m_comment && is_space(c)) {
            ++m_pos;  // blanks before a statement
            continue;
        }
        const Stops& stop = stops();
        const auto byte = static_cast<unsigned char>(c);
        if (!stop[byte] && (m_quote != 0 || byte != delimiter_start)) {
            std::size_t end = m_pos + 1;
            while (end < m_data.size()) {
                const auto next = static_cast<unsigned char>(m_data[end]);
                if (stop[next] || (m_quote == 0 && next == delimiter_start)) {
                    break;
                }
                ++end;
            }
            add(std::string_view(m_data).substr(m_pos, end - m_pos));
            m_pos = end;
            continue;
        }
        if (available(m_pos) <= lookahead && !m_finished) {
            return Step::more;
        }
        const auto peek = [&](std::size_t ahead) {
            const std::size_t at = m_pos + ahead;
            return at < m_data.size() && m_data[at] != '\n' ? m_data[at] : '\0';
        };
        const bool escapes =
            m_quote == 0 || (m_quote != '`' && !(m_quote == '"' && m_quoting.ansi_quotes) &&
                             m_quoting.backslash_escapes);
        if (!m_comment && c == '\\' && escapes) {
            const char escaped = peek(1);
            if (escaped == '\0') {
                ++m_pos;  // the client drops a backslash that ends a line
                continue;
            }
            if (m_quote != 0 || escaped == 'N') {
                add(std::string_view(m_data).substr(m_pos, 2));
                m_pos += 2;
                continue;
            }
            if (escaped == '-') {
                m_pos += 2;  // the dump's request to refuse client commands: none run here
                continue;
            }
            return std::unexpected(
                fmt::format("ERROR at line {}: Unknown command '\\{}'.", m_start_line, escaped));
        }
        if (!m_comment && m_quote == 0 && at_delimiter(m_pos)) {
            m_pos += m_delimiter.size();
            m_space = false;
            if (m_statement.empty()) {
                continue;
            }
            m_ready = Statement{std::move(m_statement), m_start_line};
            m_statement.clear();
            return Step::statement;
        }
        if (!m_comment && m_quote == 0 &&
            (c == '#' || (c == '-' && peek(1) == '-' &&
                          (is_space(peek(2)) || peek(2) == '\0' || m_statement.empty())))) {
            m_skip = Skip::rest;  // up to the end of the line, which still ends it
            return Step::again;
        }
        if (m_quote == 0 && c == '/' && peek(1) == '*' &&
            !(peek(2) == '!' || peek(2) == '+' || (peek(2) == 'M' && peek(3) == '!'))) {
            m_comment = true;
            m_pos += 2;
            continue;
        }
        if (m_comment && !m_executable && c == '*' && peek(1) == '/') {
            m_comment = false;
            m_space = true;
            m_pos += 2;
            continue;
        }
        if (m_quote == 0 && c == '/' && peek(1) == '*' && (peek(2) == '!' || peek(2) == '+')) {
            m_executable = true;
        } else if (m_quote == 0 && m_executable && c == '*' && peek(1) == '/') {
            m_executable = false;
            add("*/");
            m_pos += 2;
            continue;
        }
        if (c == m_quote) {
            m_quote = 0;
        } else if (!m_comment && m_quote == 0 && (c == '\'' || c == '"' || c == '`')) {
            m_quote = c;
        }
        add(std::string_view(&c, 1));
        ++m_pos;
    }
    return Step::more;
}

}  // namespace corlen::backup
