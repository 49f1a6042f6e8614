#include "backup/statement_check.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "backup/dump.hpp"

namespace corlen::backup {
namespace {

constexpr std::array<std::string_view, 4> k_system_databases = {
    "mysql", "sys", "performance_schema", "information_schema"};

// The session variables a dump sets around its statements (dump.cpp, table_dump.cpp, and what
// mysqldump wrote for older backups); any other, and every global one, is refused.
constexpr std::array<std::string_view, 11> k_session_variables = {
    "character_set_client",
    "character_set_results",
    "character_set_connection",
    "collation_connection",
    "sql_mode",
    "time_zone",
    "foreign_key_checks",
    "unique_checks",
    "sql_notes",
    "note_verbosity",
    "system_versioning_insert_history"};

// Client character sets in which the second byte of a character can be a backslash or a quote:
// the server would then read a string's end where a reader of bytes does not.
constexpr std::array<std::string_view, 5> k_unsafe_charsets = {"big5", "cp932", "gbk", "sjis",
                                                               "gb18030"};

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

bool is_blank(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

bool is_digit(unsigned char c) {
    return c >= '0' && c <= '9';
}

bool is_word_byte(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c) || c == '_' ||
           c == '$' || c >= 0x80;
}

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

    Token next() {
        if (!pass_blanks()) {
            return {Tok::bad, {}};
        }
        if (m_pos >= m_text.size()) {
            return {m_executable ? Tok::bad : Tok::end, {}};
        }
        const auto c = static_cast<unsigned char>(m_text[m_pos]);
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
        if (c < 0x20 || c == 0x7F || c == '\\') {
            return {Tok::bad, {}};
        }
        const std::size_t width = c == ':' && peek(1) == '=' ? 2 : 1;
        m_pos += width;
        return {Tok::punct, m_text.substr(m_pos - width, width)};
    }

  private:
    [[nodiscard]] unsigned char peek(std::size_t ahead) const {
        return m_pos + ahead < m_text.size() ? m_text[m_pos + ahead] : 0;
    }

    // False for a comment the server may read otherwise: unterminated, or begun inside an
    // executable comment.
    bool pass_blanks() {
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

    Token quoted(Tok kind, bool escapes) {
        const char quote = m_text[m_pos];
        const std::size_t start = ++m_pos;
        while (m_pos < m_text.size()) {
            const char c = m_text[m_pos];
            if (c == '\\' && escapes) {
                m_pos += 2;
                continue;
            }
            if (c == quote) {
                if (peek(1) == static_cast<unsigned char>(quote)) {
                    m_pos += 2;
                    continue;
                }
                ++m_pos;
                return {kind, m_text.substr(start, m_pos - 1 - start), quote};
            }
            ++m_pos;
        }
        return {Tok::bad, {}};
    }

    Token variable() {
        const bool system = peek(1) == '@';
        m_pos += system ? 2 : 1;
        if (m_pos < m_text.size() && !system &&
            (m_text[m_pos] == '\'' || m_text[m_pos] == '"' || m_text[m_pos] == '`')) {
            const Token name =
                quoted(Tok::user_var, m_text[m_pos] != '`' && m_quoting.backslash_escapes);
            return name.kind == Tok::bad ? name : Token{Tok::user_var, name.text, name.quote};
        }
        const std::size_t start = m_pos;
        while (m_pos < m_text.size() && (is_word_byte(m_text[m_pos]) || m_text[m_pos] == '.')) {
            ++m_pos;
        }
        if (m_pos == start) {
            return {Tok::bad, {}};
        }
        return {system ? Tok::system_var : Tok::user_var, m_text.substr(start, m_pos - start)};
    }

    Token number() {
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

// A name as the server takes it: a word as written, a quoted one without its quotes.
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

struct QualifiedName {
    std::optional<std::string> database;
    std::string name;
};

std::optional<QualifiedName> qualified_name(Reader& reader) {
    auto first = name_of(reader.take());
    if (!first) {
        return std::nullopt;
    }
    if (!reader.punct(".")) {
        return QualifiedName{std::nullopt, std::move(*first)};
    }
    auto second = name_of(reader.take());
    if (!second) {
        return std::nullopt;
    }
    return QualifiedName{std::move(first), std::move(*second)};
}

// DEFINER = user@host, a role, or CURRENT_USER[()].
bool definer(Reader& reader) {
    if (!reader.punct("=")) {
        return false;
    }
    if (reader.word("CURRENT_USER")) {
        if (reader.punct("(")) {
            return reader.punct(")");
        }
        return true;
    }
    const Token user = reader.take();
    if (user.kind != Tok::word && user.kind != Tok::name && user.kind != Tok::string) {
        return false;
    }
    if (reader.peek().kind == Tok::user_var) {
        reader.take();  // @host
    }
    return true;
}

// What may stand before the kind of object a CREATE makes; false for a clause that is wrong.
bool create_prefix(Reader& reader, bool& replaces) {
    for (;;) {
        if (reader.word("OR")) {
            if (!reader.word("REPLACE")) {
                return false;
            }
            replaces = true;
        } else if (reader.word("ALGORITHM")) {
            if (!reader.punct("=") || reader.take().kind != Tok::word) {
                return false;
            }
        } else if (reader.word("DEFINER")) {
            if (!definer(reader)) {
                return false;
            }
        } else if (reader.word("SQL")) {
            if (!reader.word("SECURITY") || reader.take().kind != Tok::word) {
                return false;
            }
        } else if (!reader.word("AGGREGATE")) {
            return true;
        }
    }
}

bool if_exists(Reader& reader) {
    return !reader.word("IF") || reader.word("EXISTS");
}

bool if_not_exists(Reader& reader) {
    return !reader.word("IF") || (reader.word("NOT") && reader.word("EXISTS"));
}

bool unsafe_charset(std::string_view value) {
    for (const std::string_view charset : k_unsafe_charsets) {
        if (starts_nocase(value, charset)) {
            return true;
        }
    }
    return false;
}

// A value a dump gives a session variable: one literal or variable, no expression.
bool set_value(Reader& reader, bool charset) {
    reader.punct("-");
    const Token value = reader.take();
    switch (value.kind) {
        case Tok::string:
        case Tok::word:
            return !charset || !unsafe_charset(value.text);
        case Tok::number:
        case Tok::user_var:
        case Tok::system_var:
            return true;
        default:
            return false;
    }
}

bool is_session_variable(std::string_view name) {
    for (const std::string_view known : k_session_variables) {
        if (equal_nocase(name, known)) {
            return true;
        }
    }
    return false;
}

bool is_charset_variable(std::string_view name) {
    return starts_nocase(name, "character_set_") || starts_nocase(name, "collation_");
}

// One "target = value" of a SET.
bool set_assignment(Reader& reader) {
    const Token target = reader.take();
    std::string_view variable;
    if (target.kind == Tok::user_var) {
        // A dump only saves the session's own values, so a variable never brings in another.
        if (!reader.punct("=") && !reader.punct(":=")) {
            return false;
        }
        return reader.take().kind == Tok::system_var;
    }
    if (target.kind == Tok::system_var) {
        variable = target.text;
        for (const std::string_view scope : {"session.", "local."}) {
            if (starts_nocase(variable, scope)) {
                variable.remove_prefix(scope.size());
            }
        }
    } else if (target.kind == Tok::word) {
        variable = target.text;
        if (equal_nocase(variable, "SESSION") || equal_nocase(variable, "LOCAL")) {
            const Token named = reader.take();
            if (named.kind != Tok::word) {
                return false;
            }
            variable = named.text;
        }
    } else {
        return false;
    }
    if (!is_session_variable(variable) || (!reader.punct("=") && !reader.punct(":="))) {
        return false;
    }
    return set_value(reader, is_charset_variable(variable));
}

bool set_statement(Reader& reader) {
    if (reader.word("NAMES")) {
        if (!set_value(reader, true)) {
            return false;
        }
        if (reader.word("COLLATE") && !set_value(reader, true)) {
            return false;
        }
        return reader.finished();
    }
    if (reader.word("CHARSET") || (reader.word("CHARACTER") && reader.word("SET"))) {
        return set_value(reader, true) && reader.finished();
    }
    do {
        if (!set_assignment(reader)) {
            return false;
        }
    } while (reader.punct(","));
    return reader.finished();
}

// One value of a row as a dump writes it: a number, a string (with its introducer), a hexadecimal
// or bit literal, NULL.
bool literal(Reader& reader) {
    if (reader.punct("-") || reader.punct("+")) {
        return reader.take().kind == Tok::number;
    }
    const Token value = reader.take();
    if (value.kind == Tok::number || value.kind == Tok::string) {
        return true;
    }
    if (value.kind != Tok::word) {
        return false;
    }
    const std::string_view text = value.text;
    if (text == "\\N" || equal_nocase(text, "NULL") || equal_nocase(text, "TRUE") ||
        equal_nocase(text, "FALSE")) {
        return true;
    }
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'b')) {
        for (const char c : text.substr(2)) {
            const bool hex = is_digit(c) || (lower(c) >= 'a' && lower(c) <= 'f');
            if (text[1] == 'x' ? !hex : (c != '0' && c != '1')) {
                return false;
            }
        }
        return true;
    }
    const bool prefix =
        equal_nocase(text, "x") || equal_nocase(text, "b") || equal_nocase(text, "n");
    if (prefix) {
        return reader.take().kind == Tok::string;
    }
    if (text.size() > 1 && text[0] == '_') {  // a character set's introducer
        if (reader.peek().kind == Tok::word && reader.peek().text.starts_with("0x")) {
            return literal(reader);
        }
        return reader.at_word("x") || reader.at_word("b") ? literal(reader)
                                                          : reader.take().kind == Tok::string;
    }
    return false;
}

// "(v, ...), (v, ...)" up to the statement's end.
bool rows(Reader& reader) {
    do {
        if (!reader.punct("(")) {
            return false;
        }
        if (!reader.punct(")")) {
            do {
                if (!literal(reader)) {
                    return false;
                }
            } while (reader.punct(","));
            if (!reader.punct(")")) {
                return false;
            }
        }
    } while (reader.punct(","));
    return reader.finished();
}

// What follows the name of a CREATE TABLE or CREATE SEQUENCE: definitions and options, never a
// query whose rows would fill it, and nothing after the statement.
bool definition_tail(Reader& reader, bool table) {
    if (table && !reader.punct("(")) {
        return false;  // CREATE TABLE ... LIKE or AS SELECT
    }
    int depth = table ? 1 : 0;
    for (;;) {
        const Token token = reader.take();
        switch (token.kind) {
            case Tok::end:
                return depth == 0;
            case Tok::bad:
                return false;
            case Tok::punct:
                if (token.text == "(") {
                    ++depth;
                } else if (token.text == ")") {
                    --depth;
                } else if (token.text == ";") {
                    return depth == 0 && reader.peek().kind == Tok::end;
                }
                if (depth < 0) {
                    return false;
                }
                break;
            case Tok::word:
                if (equal_nocase(token.text, "SELECT")) {
                    return false;
                }
                if (depth == 0) {
                    for (const std::string_view query :
                         {"AS", "VALUES", "VALUE", "TABLE", "IGNORE", "REPLACE"}) {
                        if (equal_nocase(token.text, query)) {
                            return false;
                        }
                    }
                }
                break;
            default:
                break;
        }
    }
}

// "SETVAL(seq, n, n[, n])" of the file's sequence.
bool setval(Reader& reader, const std::string& sequence) {
    if (!reader.word("SETVAL") || !reader.punct("(")) {
        return false;
    }
    const auto name = qualified_name(reader);
    if (!name || name->database || name->name != sequence) {
        return false;
    }
    int values = 0;
    while (reader.punct(",")) {
        if (!literal(reader)) {
            return false;
        }
        ++values;
    }
    return values >= 2 && reader.punct(")") && reader.finished();
}

std::string upper_word(std::string_view word) {
    std::string out;
    for (const char c : word.substr(0, 32)) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x80) {
            return {};
        }
        out += c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    }
    return out;
}

}  // namespace

std::string archive_path(const ArchiveFile& file) {
    return fmt::format("{}/{}/{}", file.folder, file.kind, file.file);
}

bool is_system_database(std::string_view database) {
    for (const std::string_view system : k_system_databases) {
        if (equal_nocase(database, system)) {
            return true;
        }
    }
    return false;
}

error::AppError damaged_entry(const ArchiveFile& file) {
    return error::Io{std::make_error_code(std::errc::io_error),
                     fmt::format("the archive is damaged: {} fails its check", archive_path(file))};
}

error::Result<StatementCheck> StatementCheck::for_file(const ArchiveFile& file) {
    StatementCheck check;
    check.m_path = archive_path(file);
    static constexpr std::array<std::pair<std::string_view, Kind>, 6> k_kinds = {{
        {"tables", Kind::table},
        {"sequences", Kind::sequence},
        {"views", Kind::view},
        {"routines", Kind::routine},
        {"triggers", Kind::trigger},
        {"events", Kind::event},
    }};
    const auto* kind = std::find_if(k_kinds.begin(), k_kinds.end(),
                                    [&](const auto& known) { return known.first == file.kind; });
    const std::filesystem::path name(file.file);
    if (kind == k_kinds.end() || name.extension() != ".sql" || name.stem().empty()) {
        return std::unexpected(
            error::Validation{fmt::format("{} is not a file a backup writes", check.m_path)});
    }
    check.m_kind = kind->second;
    check.m_database = decode_object_file_name(file.folder);
    if (is_system_database(check.m_database)) {
        return std::unexpected(error::Validation{
            fmt::format("{} lies in the system database {}, which a backup never holds",
                        check.m_path, check.m_database)});
    }
    const std::string stem = name.stem().native();
    if (check.m_kind == Kind::routine) {
        check.m_object = routine_name_of_file(stem);
        check.m_function_only = stem.ends_with(k_function_file_mark);
    } else {
        check.m_object = decode_object_file_name(stem);
    }
    return check;
}

error::Result<StatementCheck::Sending> StatementCheck::check(
    std::string_view statement, const infra::MySqlQuoting& quoting) const {
    Reader reader(statement, quoting);
    const bool table = m_kind == Kind::table || m_kind == Kind::sequence;
    // Tables load where the restore says (beside the live ones, say): a name of another database,
    // the file's own included, would reach past that.
    const auto own = [&](const std::optional<QualifiedName>& name, bool qualified) {
        if (!name || (name->database && (!qualified || *name->database != m_database))) {
            return false;
        }
        const bool case_blind = m_kind == Kind::routine || m_kind == Kind::event;
        return case_blind ? equal_nocase(name->name, m_object) : name->name == m_object;
    };
    const auto passes = [&]() -> std::optional<Sending> {
        if (reader.peek().kind == Tok::end) {
            return Sending::with_others;  // comments alone
        }
        if (reader.word("SET")) {
            return set_statement(reader) ? std::optional(Sending::with_others) : std::nullopt;
        }
        if (reader.word("DROP")) {
            const bool right_kind =
                table
                    ? reader.word("TABLE") || (m_kind == Kind::sequence && reader.word("SEQUENCE"))
                : m_kind == Kind::view    ? reader.word("VIEW")
                : m_kind == Kind::trigger ? reader.word("TRIGGER")
                : m_kind == Kind::event   ? reader.word("EVENT")
                                          : reader.word("PROCEDURE") || reader.word("FUNCTION");
            if (right_kind && if_exists(reader) && own(qualified_name(reader), !table) &&
                reader.finished()) {
                return Sending::with_others;
            }
            return std::nullopt;
        }
        if (reader.word("CREATE")) {
            bool replaces = false;
            if (!create_prefix(reader, replaces) || (replaces && table)) {
                return std::nullopt;
            }
            if (table) {
                const bool sequence = m_kind == Kind::sequence && reader.word("SEQUENCE");
                if ((sequence || reader.word("TABLE")) && if_not_exists(reader) &&
                    own(qualified_name(reader), false) && definition_tail(reader, !sequence)) {
                    return Sending::with_others;
                }
                return std::nullopt;
            }
            const bool right_kind = m_kind == Kind::view      ? reader.word("VIEW")
                                    : m_kind == Kind::trigger ? reader.word("TRIGGER")
                                    : m_kind == Kind::event   ? reader.word("EVENT")
                                    : m_function_only
                                        ? reader.word("FUNCTION")
                                        : reader.word("PROCEDURE") || reader.word("FUNCTION");
            if (!right_kind || !if_not_exists(reader) || !own(qualified_name(reader), true)) {
                return std::nullopt;
            }
            if (m_kind == Kind::trigger) {
                // BEFORE INSERT ON `t`: the table must be of the trigger's own database.
                bool at_table = false;
                for (int words = 0; words < 8 && !at_table; ++words) {
                    at_table = reader.word("ON");
                    if (!at_table && reader.take().kind != Tok::word) {
                        return std::nullopt;
                    }
                }
                const auto on = at_table ? qualified_name(reader) : std::nullopt;
                if (!on || (on->database && *on->database != m_database)) {
                    return std::nullopt;
                }
            }
            return Sending::alone;
        }
        if (table && reader.word("INSERT")) {
            if (!reader.word("INTO") || !own(qualified_name(reader), false)) {
                return std::nullopt;
            }
            if (reader.punct("(")) {
                do {
                    if (!name_of(reader.take())) {
                        return std::nullopt;
                    }
                } while (reader.punct(","));
                if (!reader.punct(")")) {
                    return std::nullopt;
                }
            }
            if ((reader.word("VALUES") || reader.word("VALUE")) && rows(reader)) {
                return Sending::with_others;
            }
            return std::nullopt;
        }
        if (reader.word("ALTER")) {
            if (table) {
                if (reader.word("TABLE") && own(qualified_name(reader), false) &&
                    (reader.word("DISABLE") || reader.word("ENABLE")) && reader.word("KEYS") &&
                    reader.finished()) {
                    return Sending::with_others;
                }
                return std::nullopt;
            }
            if (!reader.word("DATABASE") && !reader.word("SCHEMA")) {
                return std::nullopt;
            }
            const bool named = !reader.at_word("DEFAULT") && !reader.at_word("CHARACTER") &&
                               !reader.at_word("CHARSET") && !reader.at_word("COLLATE");
            if (named && name_of(reader.take()) != m_database) {
                return std::nullopt;
            }
            do {
                reader.word("DEFAULT");
                const bool option = reader.word("COLLATE") || reader.word("CHARSET") ||
                                    (reader.word("CHARACTER") && reader.word("SET"));
                reader.punct("=");
                const Tok value = reader.take().kind;
                if (!option || (value != Tok::word && value != Tok::string)) {
                    return std::nullopt;
                }
            } while (!reader.finished());
            return Sending::with_others;
        }
        if (table && reader.word("LOCK")) {
            if ((reader.word("TABLES") || reader.word("TABLE")) &&
                own(qualified_name(reader), false)) {
                reader.word("LOW_PRIORITY");
                const bool write = reader.word("WRITE");
                if (!write && reader.word("READ")) {
                    reader.word("LOCAL");
                    return reader.finished() ? std::optional(Sending::with_others) : std::nullopt;
                }
                if (write && reader.finished()) {
                    return Sending::with_others;
                }
            }
            return std::nullopt;
        }
        if (table && reader.word("UNLOCK")) {
            return (reader.word("TABLES") || reader.word("TABLE")) && reader.finished()
                       ? std::optional(Sending::with_others)
                       : std::nullopt;
        }
        if (m_kind == Kind::sequence && (reader.word("SELECT") || reader.word("DO"))) {
            return setval(reader, m_object) ? std::optional(Sending::with_others) : std::nullopt;
        }
        return std::nullopt;
    };
    if (const auto sending = passes()) {
        return *sending;
    }
    return std::unexpected(
        error::Validation{fmt::format("{} holds a statement a backup never writes: {}", m_path,
                                      statement_kind(statement, quoting))});
}

std::optional<infra::MySqlQuoting> quoting_after(std::string_view statement,
                                                 const infra::MySqlQuoting& before) {
    // The modes that read '"' as a name's quote: ANSI_QUOTES and those that include it.
    static constexpr std::array<std::string_view, 7> k_ansi_quotes = {
        "ANSI_QUOTES", "ANSI", "DB2", "MAXDB", "MSSQL", "ORACLE", "POSTGRESQL"};
    Reader reader(statement, before);
    if (!reader.word("SET")) {
        return std::nullopt;
    }
    infra::MySqlQuoting after = before;
    do {
        const Token target = reader.take();
        std::string_view variable = target.text;
        if (target.kind == Tok::system_var && starts_nocase(variable, "session.")) {
            variable.remove_prefix(std::string_view("session.").size());
        }
        const bool mode = (target.kind == Tok::word || target.kind == Tok::system_var) &&
                          equal_nocase(variable, "sql_mode");
        if (!reader.punct("=") && !reader.punct(":=")) {
            return std::nullopt;
        }
        const Token value = reader.take();
        if (!mode) {
            if (value.kind == Tok::end || value.kind == Tok::bad) {
                return std::nullopt;
            }
            continue;
        }
        // Quotes in a mode list are never escaped or doubled: the list is the text itself.
        if (value.kind != Tok::string) {
            return std::nullopt;
        }
        after = {.backslash_escapes = true, .ansi_quotes = false};
        for (std::size_t start = 0; start <= value.text.size();) {
            const std::size_t comma = std::min(value.text.find(',', start), value.text.size());
            const std::string_view name = value.text.substr(start, comma - start);
            after.backslash_escapes =
                after.backslash_escapes && !equal_nocase(name, "NO_BACKSLASH_ESCAPES");
            for (const std::string_view ansi : k_ansi_quotes) {
                after.ansi_quotes = after.ansi_quotes || equal_nocase(name, ansi);
            }
            start = comma + 1;
        }
    } while (reader.punct(","));
    return reader.finished() ? std::optional(after) : std::nullopt;
}

std::string statement_kind(std::string_view statement, const infra::MySqlQuoting& quoting) {
    Reader reader(statement, quoting);
    const Token first = reader.take();
    if (first.kind == Tok::punct) {
        return fmt::format("a statement beginning with '{}'", first.text);
    }
    if (first.kind != Tok::word || upper_word(first.text).empty()) {
        return "an unreadable statement";
    }
    std::string kind = upper_word(first.text);
    // The words that say what a CREATE, DROP, ALTER, SET or LOAD acts on.
    static constexpr std::array<std::string_view, 10> k_verbs = {
        "CREATE", "DROP",    "ALTER",     "SET",   "LOAD",
        "RENAME", "INSTALL", "UNINSTALL", "FLUSH", "SHOW"};
    if (std::find(k_verbs.begin(), k_verbs.end(), kind) == k_verbs.end()) {
        return kind;
    }
    bool replaces = false;
    if (kind == "CREATE" || kind == "ALTER") {
        static_cast<void>(create_prefix(reader, replaces));
    }
    reader.word("TEMPORARY");
    const Token object = reader.take();
    if (object.kind == Tok::word && !upper_word(object.text).empty()) {
        kind += " " + upper_word(object.text);
    } else if (object.kind == Tok::system_var) {
        // @@global.x is SET GLOBAL x; @@session.x and @@x are SET x.
        const std::size_t dot = object.text.find('.');
        const std::string scope = upper_word(object.text.substr(0, dot));
        const bool global = dot != std::string_view::npos && scope != "SESSION" && scope != "LOCAL";
        kind += " " + (global || dot == std::string_view::npos
                           ? scope
                           : upper_word(object.text.substr(dot + 1)));
    } else if (object.kind == Tok::user_var) {
        kind += " @var";
    }
    return kind;
}

}  // namespace corlen::backup
