/*
 * Decides whether each SQL statement of a backup's file may go to the server, by reading its
 * tokens against the few forms accepted here; whatever matches none is refused. The path of the
 * file comes first: it fixes the kind of object, its database and its name, and a statement that
 * drops, creates, fills, alters or locks something must then name that object or its database. The
 * check picks a reader by the statement's first word, and that reader consumes tokens in order, so
 * its conditions cannot be rearranged. A statement that passes also gets a verdict on whether it
 * travels with others or alone. How quotes and backslashes read depends on the session's sql_mode,
 * so a separate function works out the quoting that a SET leaves behind.
 */
#include "backup/statement_check.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "backup/dump.hpp"
#include "backup/sql_tokens.hpp"

namespace corlen::backup {
namespace {

using sql::equal_nocase;
using sql::name_of;
using sql::qualified_name;
using sql::QualifiedName;
using sql::Reader;
using sql::starts_nocase;
using sql::Tok;
using sql::Token;

// Compared without regard to case by is_system_database, so a folder that decodes to "MySQL" is
// refused just as "mysql" is.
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

// DEFINER = user@host, a role, or CURRENT_USER[()].
bool definer(Reader& reader) {
    if (!reader.punct("=")) {
        return false;
    }
    // CURRENT_USER is tried before a general token is taken, since it is a word too and would
    // otherwise pass as a user's name, leaving its "()" unread for the caller to stumble on.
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
    // The tokenizer reads the host part as a user variable: `app`@`localhost` arrives as a name
    // and then a user_var. A role has no such part, so its absence is no error.
    if (reader.peek().kind == Tok::user_var) {
        reader.take();  // @host
    }
    return true;
}

// What may stand before the kind of object a CREATE makes; false for a clause that is wrong.
bool create_prefix(Reader& reader, bool& replaces) {
    // The clauses may come in any order and number. With CREATE already consumed, "DEFINER=`a`@`b`
    // SQL SECURITY DEFINER VIEW" goes round twice: the second DEFINER is taken as the value of
    // SECURITY, and the loop ends with VIEW still unread for the caller.
    for (;;) {
        if (reader.word("OR")) {
            if (!reader.word("REPLACE")) {
                return false;
            }
            // Only ever set to true here, so the caller must pass it in as false.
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
            // AGGREGATE is consumed by the test itself and the loop goes on; the first word that
            // is none of the clauses ends the prefix and stays in the reader.
            return true;
        }
    }
}

// The clause is optional but not divisible: no IF at all passes with nothing consumed, while an IF
// without EXISTS fails. if_not_exists works the same way.
bool if_exists(Reader& reader) {
    return !reader.word("IF") || reader.word("EXISTS");
}

bool if_not_exists(Reader& reader) {
    return !reader.word("IF") || (reader.word("NOT") && reader.word("EXISTS"));
}

bool unsafe_charset(std::string_view value) {
    for (const std::string_view charset : k_unsafe_charsets) {
        // Matched as a prefix because a collation's name begins with its character set's:
        // "gbk_chinese_ci" is caught by "gbk", while "utf8mb4_bin" matches none of the entries.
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
            // With `charset` set, the value names a character set or collation, written either
            // bare or as a string, and both spellings get the same test.
            return !charset || !unsafe_charset(value.text);
        case Tok::number:
        // The name behind a variable cannot be seen here. set_assignment limits this by letting a
        // user variable take its value from a system variable alone, never from a literal.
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

// Tells set_assignment which values have to go through unsafe_charset; for the other variables,
// such as sql_mode or time_zone, the text of the value is not examined.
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
        // Saving looks like "@saved = @@sql_mode". A string or number on the right is refused,
        // which is what makes it acceptable for set_value to let a user variable through when the
        // setting is restored.
        return reader.take().kind == Tok::system_var;
    }
    if (target.kind == Tok::system_var) {
        variable = target.text;
        // Only these two scopes are stripped. "@@global.sql_mode" keeps its prefix, so it matches
        // no known session variable and is refused below; "SET GLOBAL sql_mode" fails likewise, as
        // GLOBAL is itself looked up as a variable.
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
    // NAMES and CHARACTER SET are tried before the list of assignments because their value follows
    // without "=", which set_assignment would demand.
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
    // Each assignment of the list is checked on its own, so one variable that is not allowed
    // refuses the whole statement, whatever the others are.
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
    // A sign may stand only before a number: -5 passes, while -'5' or a second sign does not.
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
    // The size test refuses a bare "0x" or "0b". For 0x4A the digits checked are "4A"; for 0b102
    // the "2" is no binary digit and the value fails.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'b')) {
        for (const char c : text.substr(2)) {
            const bool hex = sql::is_digit(c) || (sql::lower(c) >= 'a' && sql::lower(c) <= 'f');
            if (text[1] == 'x' ? !hex : (c != '0' && c != '1')) {
                return false;
            }
        }
        return true;
    }
    const bool prefix =
        equal_nocase(text, "x") || equal_nocase(text, "b") || equal_nocase(text, "n");
    // x'4A', b'01' and n'text' reach here as two tokens, the letter and then the string, so the
    // letter alone is not a value.
    if (prefix) {
        return reader.take().kind == Tok::string;
    }
    if (text.size() > 1 && text[0] == '_') {  // a character set's introducer
        // After an introducer the value may be 0x00ff, x'00ff' or a plain string. The first two go
        // back through this function, which already knows their form; anything else, a second
        // introducer included, must be a string and so fails.
        if (reader.peek().kind == Tok::word && reader.peek().text.starts_with("0x")) {
            return literal(reader);
        }
        return reader.at_word("x") || reader.at_word("b") ? literal(reader)
                                                          : reader.take().kind == Tok::string;
    }
    // Any other word ends here: a column's name or a function such as NOW. With "(" refused as
    // well, a row can hold neither a call nor a subquery.
    return false;
}

// "(v, ...), (v, ...)" up to the statement's end.
bool rows(Reader& reader) {
    do {
        if (!reader.punct("(")) {
            return false;
        }
        // An empty row "()" is accepted. Otherwise "(1,'a'),(2,NULL)" takes the outer loop twice
        // and the inner one twice for each row.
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
    // Whatever follows the last row, such as ON DUPLICATE KEY UPDATE, leaves the statement
    // unfinished and refuses it.
    return reader.finished();
}

// What follows the name of a CREATE TABLE or CREATE SEQUENCE: definitions and options, never a
// query whose rows would fill it, and nothing after the statement.
bool definition_tail(Reader& reader, bool table) {
    if (table && !reader.punct("(")) {
        return false;  // CREATE TABLE ... LIKE or AS SELECT
    }
    // A table's opening parenthesis has just been consumed, so its count starts at 1. "(a INT, b
    // DECIMAL(10,2)) ENGINE=InnoDB" goes 1, 2, 1, 0, and the table's options are then read at
    // depth 0. A sequence has options only and starts at 0.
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
                    // A semicolon is allowed just once, outside parentheses and as the last token;
                    // with anything after it, a second statement would ride along with the
                    // definition.
                    return depth == 0 && reader.peek().kind == Tok::end;
                }
                // Tested at every punctuation mark, so a surplus ")" is refused at once and cannot
                // be balanced by a later "(".
                if (depth < 0) {
                    return false;
                }
                break;
            case Tok::word:
                // SELECT is refused at any depth, since a query may also stand in parentheses.
                // Only bare words are compared: a column named `select` in backquotes is a
                // different kind of token and passes.
                if (equal_nocase(token.text, "SELECT")) {
                    return false;
                }
                // These words begin a query, or say how its rows are treated, only outside the
                // parentheses. Inside they are ordinary: a generated column is written with AS,
                // and REPLACE may be a function in an expression.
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
    // The sequence must be named without a database and match exactly, so the value is set
    // wherever the session's current database has it.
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
    // SETVAL(`s`, 42, 0) counts two values and passes; SETVAL(`s`, 42) counts one and is refused.
    return values >= 2 && reader.punct(")") && reader.finished();
}

using Kind = StatementCheck::Kind;
using Sending = StatementCheck::Sending;
// How a statement that passed goes to the server; none for one that is refused.
using Verdict = std::optional<Sending>;

// Turns a reader's yes or no into a verdict; `sending` counts only when the statement passed.
Verdict passes(bool passed, Sending sending = Sending::with_others) {
    return passed ? Verdict(sending) : std::nullopt;
}

// The object a file is named after: the only one its statements may act on.
struct FileObject {
    // The two strings are references into the StatementCheck, so a FileObject must not outlive the
    // check it was built from.
    Kind kind;
    const std::string& database;
    const std::string& name;
    bool function_only;

    // Whether the file holds rows: a table's or a sequence's.
    [[nodiscard]] bool table() const { return kind == Kind::table || kind == Kind::sequence; }

    // Whether `named` is this object, in this database when `qualified` allows naming it. Tables
    // load where the restore says (beside the live ones, say): a name of another database, the
    // file's own included, would reach past that.
    [[nodiscard]] bool is(const std::optional<QualifiedName>& named, bool qualified) const {
        // A missing name, which is what an unreadable one gives, is never this object. A database
        // in the name is compared exactly, even for the kinds whose own names ignore case.
        if (!named || (named->database && (!qualified || *named->database != database))) {
            return false;
        }
        // The server compares the names of routines and events without regard to case, so a file
        // for `Total` may define `total`. For the other kinds a difference in case can mean
        // another object.
        const bool case_blind = kind == Kind::routine || kind == Kind::event;
        return case_blind ? equal_nocase(named->name, name) : named->name == name;
    }

    // Reads the word of the object's kind ("TABLE", "VIEW", ...).
    [[nodiscard]] bool kind_word(Reader& reader) const {
        switch (kind) {
            case Kind::table:
                return reader.word("TABLE");
            case Kind::sequence:
                return reader.word("SEQUENCE") || reader.word("TABLE");
            case Kind::view:
                return reader.word("VIEW");
            case Kind::trigger:
                return reader.word("TRIGGER");
            case Kind::event:
                return reader.word("EVENT");
            case Kind::routine:
                // A file marked as a function's may not touch a procedure of the same name, as the
                // server keeps the two apart. Without the mark either word is accepted.
                return reader.word("FUNCTION") || (!function_only && reader.word("PROCEDURE"));
        }
        return false;
    }
};

Verdict drop_statement(Reader& reader, const FileObject& object) {
    return passes(object.kind_word(reader) && if_exists(reader) &&
                  object.is(qualified_name(reader), !object.table()) && reader.finished());
}

// BEFORE INSERT ON `t`: a trigger's table must be of its own database.
bool trigger_table(Reader& reader, const FileObject& object) {
    bool at_table = false;
    // Skips the time and event up to ON: for "BEFORE INSERT ON" two words are taken and the third
    // round finds it. The limit of eight rounds keeps a malformed head from being searched through
    // to its end.
    for (int words = 0; words < 8 && !at_table; ++words) {
        at_table = reader.word("ON");
        if (!at_table && reader.take().kind != Tok::word) {
            return false;
        }
    }
    const auto on = at_table ? qualified_name(reader) : std::nullopt;
    return on && (!on->database || *on->database == object.database);
}

// A table's or sequence's definition, or the head of a definition whose body is data.
Verdict create_statement(Reader& reader, const FileObject& object) {
    bool replaces = false;
    // OR REPLACE is refused for tables and sequences but allowed for the other kinds.
    if (!create_prefix(reader, replaces) || (replaces && object.table())) {
        return std::nullopt;
    }
    if (object.table()) {
        // A sequence's file may also use CREATE TABLE. The remainder is then judged as a table's,
        // so it must open with a parenthesis.
        const bool sequence = object.kind == Kind::sequence && reader.word("SEQUENCE");
        return passes((sequence || reader.word("TABLE")) && if_not_exists(reader) &&
                      object.is(qualified_name(reader), false) &&
                      definition_tail(reader, !sequence));
    }
    if (!object.kind_word(reader) || !if_not_exists(reader) ||
        !object.is(qualified_name(reader), true)) {
        return std::nullopt;
    }
    // Only the head has been read: the body of a view, routine, trigger or event is not examined,
    // and nothing here has found where the statement ends. That is why it is marked to be sent
    // alone.
    return passes(object.kind != Kind::trigger || trigger_table(reader, object), Sending::alone);
}

Verdict insert_statement(Reader& reader, const FileObject& object) {
    if (!reader.word("INTO") || !object.is(qualified_name(reader), false)) {
        return std::nullopt;
    }
    if (reader.punct("(")) {
        do {
            // Only the form of the column list is checked, not whether the table has such columns.
            if (!name_of(reader.take())) {
                return std::nullopt;
            }
        } while (reader.punct(","));
        if (!reader.punct(")")) {
            return std::nullopt;
        }
    }
    return passes((reader.word("VALUES") || reader.word("VALUE")) && rows(reader));
}

// mysqldump's ALTER TABLE ... DISABLE KEYS and ENABLE KEYS around the rows.
Verdict alter_table_statement(Reader& reader, const FileObject& object) {
    return passes(reader.word("TABLE") && object.is(qualified_name(reader), false) &&
                  (reader.word("DISABLE") || reader.word("ENABLE")) && reader.word("KEYS") &&
                  reader.finished());
}

// The database's collation for an object made under another, and back.
Verdict alter_database_statement(Reader& reader, const FileObject& object) {
    if (!reader.word("DATABASE") && !reader.word("SCHEMA")) {
        return std::nullopt;
    }
    // The database's name may be left out, so a first word that opens an option means the
    // session's current database. Anything else is taken as the name and must equal the file's
    // database.
    const bool named = !reader.at_word("DEFAULT") && !reader.at_word("CHARACTER") &&
                       !reader.at_word("CHARSET") && !reader.at_word("COLLATE");
    if (named && name_of(reader.take()) != object.database) {
        return std::nullopt;
    }
    do {
        // DEFAULT and "=" are optional, so their results are ignored. The loop runs at least once,
        // which means an ALTER DATABASE without an option is refused.
        reader.word("DEFAULT");
        const bool option = reader.word("COLLATE") || reader.word("CHARSET") ||
                            (reader.word("CHARACTER") && reader.word("SET"));
        reader.punct("=");
        // A session may take the database's character set for its own.
        if (!option || !set_value(reader, true)) {
            return std::nullopt;
        }
    } while (!reader.finished());
    return Sending::with_others;
}

// The LOCK TABLES mysqldump wrote around the rows unless told not to.
Verdict lock_statement(Reader& reader, const FileObject& object) {
    if ((!reader.word("TABLES") && !reader.word("TABLE")) ||
        !object.is(qualified_name(reader), false)) {
        return std::nullopt;
    }
    // The modes accepted are READ, READ LOCAL, WRITE and LOW_PRIORITY WRITE. A comma and a second
    // table leave the statement unfinished, so one lock covers the file's table and no other.
    reader.word("LOW_PRIORITY");
    if (!reader.word("WRITE")) {
        if (!reader.word("READ")) {
            return std::nullopt;
        }
        reader.word("LOCAL");
    }
    return passes(reader.finished());
}

std::string upper_word(std::string_view word) {
    std::string out;
    // The result ends up in error messages, so it is cut to 32 bytes, and a word with a byte
    // outside ASCII gives an empty string, which callers treat as unreadable.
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
    // Both the folder of the kind and the file's form must be known: "tables/orders.sql" passes,
    // while "tables/orders.txt" or an unlisted kind stops here, before any name is decoded.
    if (kind == k_kinds.end() || name.extension() != ".sql" || name.stem().empty()) {
        return std::unexpected(
            error::Validation{fmt::format("{} is not a file a backup writes", check.m_path)});
    }
    check.m_kind = kind->second;
    // Names are compared in their decoded form from here on, because statements hold the real name
    // and not its spelling as a file.
    check.m_database = decode_object_file_name(file.folder);
    if (is_system_database(check.m_database)) {
        return std::unexpected(error::Validation{
            fmt::format("{} lies in the system database {}, which a backup never holds",
                        check.m_path, check.m_database)});
    }
    const std::string stem = name.stem().native();
    // Routine files carry a mark in their stem that is not part of the routine's name, so they
    // have their own decoder, and the mark is read separately to tell functions apart.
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
    const FileObject object{m_kind, m_database, m_object, m_function_only};
    const bool table = object.table();
    Verdict verdict;
    // The order of the branches matters little, but each test consumes its word when it matches,
    // so the function called next starts just after the verb. INSERT, LOCK and UNLOCK are tried
    // for tables and sequences only; in a view's file they match nothing and the verdict stays
    // empty.
    if (reader.peek().kind == Tok::end) {
        verdict = Sending::with_others;  // comments alone
    } else if (reader.word("SET")) {
        verdict = passes(set_statement(reader));
    } else if (reader.word("DROP")) {
        verdict = drop_statement(reader, object);
    } else if (reader.word("CREATE")) {
        verdict = create_statement(reader, object);
    } else if (table && reader.word("INSERT")) {
        verdict = insert_statement(reader, object);
    } else if (reader.word("ALTER")) {
        verdict = table ? alter_table_statement(reader, object)
                        : alter_database_statement(reader, object);
    } else if (table && reader.word("LOCK")) {
        verdict = lock_statement(reader, object);
    } else if (table && reader.word("UNLOCK")) {
        verdict = passes((reader.word("TABLES") || reader.word("TABLE")) && reader.finished());
    } else if (m_kind == Kind::sequence && (reader.word("SELECT") || reader.word("DO"))) {
        verdict = passes(setval(reader, m_object));
    }
    if (verdict) {
        return *verdict;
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
    // An empty result means that the text does not tell the quoting: the statement is no SET, or
    // it has a form this function cannot follow. The caller must not take it for "unchanged",
    // which is returned as a copy of `before`.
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
        // Other variables do not affect quoting, so their value only has to be one readable token
        // for the list to go on.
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
        // Assigning sql_mode replaces the whole list, so the count starts from the server's plain
        // quoting and not from `before`. If one SET assigns it twice, the last one decides.
        after = {.backslash_escapes = true, .ansi_quotes = false};
        // For "ANSI_QUOTES,NO_BACKSLASH_ESCAPES" (32 bytes) the comma is at 11, the second name
        // starts at 12 and runs to 32, and start becomes 33, which ends the loop. An empty list
        // gives one empty name and leaves the plain quoting.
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
    // For verbs outside the list the first word says enough, and the next one could be a name or a
    // value from the backup that has no place in a message.
    if (std::find(k_verbs.begin(), k_verbs.end(), kind) == k_verbs.end()) {
        return kind;
    }
    bool replaces = false;
    if (kind == "CREATE" || kind == "ALTER") {
        // The result is ignored because this only describes a statement. Skipping the clauses
        // makes "CREATE DEFINER=`a`@`b` PROCEDURE" come out as "CREATE PROCEDURE".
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
        // "global.x" gives "SET GLOBAL", "session.sql_mode" gives "SET SQL_MODE", and "sql_mode"
        // without a dot has its whole text in `scope` and gives the same.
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
