/*
 * Turns the lines of SHOW GRANTS into sets of privileges at three levels (global, database
 * pattern, single table) and reports what those sets do not cover. Each line is cut at its " ON ":
 * the part before it becomes a set of privileges, the part after it decides the level the set is
 * filed under. The checks then go from the widest level to the narrowest and stop at the first
 * that holds the right. Rights are compared as upper-case text, so parsed privileges are raised to
 * upper case before they are stored.
 */
#include "backup/login_rights.hpp"

#include <algorithm>
#include <array>
#include <optional>

#include <fmt/format.h>

#include "infra/text.hpp"

namespace corlen::backup {
namespace {

// Both spellings, "ALL" and "ALL PRIVILEGES", are stored under this one key, so `holds` needs a
// single extra lookup.
constexpr std::string_view k_all = "ALL PRIVILEGES";

// The rights a grant on a database can hold. Held on *.*, any of them lets SHOW DATABASES list
// every database.
constexpr std::array<std::string_view, 19> k_database_rights = {
    "SELECT",        "INSERT",     "UPDATE",      "DELETE",        "CREATE",
    "DROP",          "REFERENCES", "INDEX",       "ALTER",         "CREATE TEMPORARY TABLES",
    "LOCK TABLES",   "EXECUTE",    "CREATE VIEW", "SHOW VIEW",     "CREATE ROUTINE",
    "ALTER ROUTINE", "EVENT",      "TRIGGER",     "DELETE HISTORY"};

// Changes ASCII letters only, whatever the locale; the bytes of multi-byte UTF-8 characters pass
// through as they are.
std::string upper(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return out;
}

// `right` has to be in upper case, as the stored privileges are.
bool holds(const Privileges& privileges, std::string_view right) {
    return privileges.contains(right) || privileges.contains(k_all);
}

// Only `text` is raised to upper case, so `word` must be given in upper case. No word boundary is
// checked; callers put the closing space into `word` itself.
bool starts_with_word(std::string_view text, std::string_view word) {
    return text.size() >= word.size() && upper(text.substr(0, word.size())) == word;
}

// Where `word` (" ON ") first stands in `text` outside backquotes and parentheses.
std::size_t find_outside(std::string_view text, std::string_view word) {
    // A column or name may contain the word looked for. In "SELECT (`x ON y`) ON `d`.*" the " ON "
    // at 10 is skipped, as it is in backquotes, and 17 is returned.
    int depth = 0;
    bool quoted = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '`') {
            quoted = !quoted;  // a doubled backquote closes and opens again
        } else if (!quoted && c == '(') {
            ++depth;
        } else if (!quoted && c == ')') {
            --depth;
        } else if (!quoted && depth == 0 && starts_with_word(text.substr(i), word)) {
            return i;
        }
    }
    return std::string_view::npos;
}

// The privileges of "SELECT, SHOW VIEW, INSERT (`a`, `b`)": column grants left out.
Privileges read_privileges(std::string_view list) {
    Privileges privileges;
    std::size_t start = 0;
    int depth = 0;
    bool quoted = false;
    // Runs one step past the end, where a comma is made up, so that the last privilege is stored
    // by the same branch as the others.
    for (std::size_t i = 0; i <= list.size(); ++i) {
        const char c = i < list.size() ? list[i] : ',';
        if (c == '`') {
            quoted = !quoted;
        } else if (!quoted && c == '(') {
            ++depth;
        } else if (!quoted && c == ')') {
            --depth;
        } else if (!quoted && depth == 0 && c == ',') {
            // Commas within parentheses do not split, so "SELECT, INSERT (`a`, `b`)" gives the
            // pieces "SELECT" and "INSERT (`A`, `B`)". The second still has its parenthesis and is
            // dropped below: a right on some columns does not count as a right on the table.
            const std::string privilege = upper(infra::trim(list.substr(start, i - start)));
            if (privilege == "ALL" || privilege == k_all) {
                privileges.insert(std::string(k_all));
            } else if (!privilege.empty() && privilege.find('(') == std::string::npos) {
                privileges.insert(privilege);
            }
            start = i + 1;
        }
    }
    return privileges;
}

// A name of a grant's target at the start of `text`: "*", or one in backquotes (a doubled
// backquote standing for one). Advances `text` past it.
std::optional<std::string> read_name(std::string_view& text) {
    if (text.starts_with('*')) {
        text.remove_prefix(1);
        return "*";
    }
    // `text` is left unmoved when no name can be read, here or for a missing closing backquote;
    // `read_grant` then drops the line.
    if (!text.starts_with('`')) {
        return std::nullopt;
    }
    std::string name;
    // For "`a``b`.`t`" the doubled backquote adds one to the name, giving "a`b", and `text` is
    // left at ".`t`", where the caller expects the dot.
    for (std::size_t i = 1; i < text.size(); ++i) {
        if (text[i] != '`') {
            name += text[i];
        } else if (i + 1 < text.size() && text[i + 1] == '`') {
            name += '`';
            ++i;
        } else {
            text.remove_prefix(i + 1);
            return name;
        }
    }
    return std::nullopt;
}

void read_grant(std::string_view line, Grants& grants) {
    constexpr std::string_view k_grant = "GRANT ";
    constexpr std::string_view k_on = " ON ";
    if (!starts_with_word(line, k_grant)) {
        return;
    }
    line.remove_prefix(k_grant.size());
    const std::size_t on = find_outside(line, k_on);
    if (on == std::string_view::npos) {
        return;  // a role granted
    }
    Privileges privileges = read_privileges(line.substr(0, on));
    std::string_view target = infra::trim(line.substr(on + k_on.size()));
    for (const std::string_view routine : {"PROCEDURE ", "FUNCTION ", "PACKAGE "}) {
        if (starts_with_word(target, routine)) {
            return;
        }
    }
    const auto db = read_name(target);
    if (!db || !target.starts_with('.')) {
        return;
    }
    target.remove_prefix(1);
    const auto table = read_name(target);
    if (!table) {
        return;
    }
    // Grants of the login and of its roles can name the same target on several lines; merging adds
    // them up. Database grants stay separate entries instead, as different patterns may cover the
    // same database, and `database_holds` tries them one after another.
    if (*db == "*") {
        grants.global.merge(privileges);
    } else if (*table == "*") {
        grants.databases.emplace_back(*db, std::move(privileges));
    } else {
        grants.tables[{*db, *table}].merge(privileges);
    }
}

// One character of UTF-8 text from `at` on: where the next begins.
std::size_t next_character(std::string_view text, std::size_t at) {
    // Continuation bytes of UTF-8 have the form 10xxxxxx and are skipped: from the first byte of
    // "é" (C3 A9) the answer is 2 further on. `at` must lie within the text.
    ++at;
    while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) {
        ++at;
    }
    return at;
}

// The same entry must both hold the right and match the name; a right held under another pattern
// does not help.
bool database_holds(const Grants& grants, std::string_view db, std::string_view right) {
    return holds(grants.global, right) ||
           std::any_of(grants.databases.begin(), grants.databases.end(), [&](const auto& grant) {
               return holds(grant.second, right) && database_pattern_matches(grant.first, db);
           });
}

bool table_holds(const Grants& grants, std::string_view db, const std::string& table,
                 std::string_view right) {
    if (database_holds(grants, db, right)) {
        return true;
    }
    // The database is looked up by its exact name here, not as a pattern: wildcards count only in
    // grants on a whole database.
    const auto found = grants.tables.find({std::string(db), table});
    return found != grants.tables.end() && holds(found->second, right);
}

// True for an empty list, so a database without tables is not reported for lacking TRIGGER.
bool every_table_holds(const Grants& grants, std::string_view db,
                       const std::vector<std::string>& tables, std::string_view right) {
    if (database_holds(grants, db, right)) {
        return true;
    }
    // Grants on single tables cover the tables listed, which are all of them where SELECT is held
    // on the database (checked as well).
    return std::all_of(tables.begin(), tables.end(), [&](const std::string& table) {
        return table_holds(grants, db, table, right);
    });
}

}  // namespace

Grants parse_grants(const std::vector<std::string>& lines) {
    Grants grants;
    for (const std::string& line : lines) {
        read_grant(line, grants);
    }
    return grants;
}

bool database_pattern_matches(std::string_view pattern, std::string_view name) {
    constexpr std::size_t none = std::string_view::npos;
    std::size_t p = 0;
    std::size_t n = 0;
    std::size_t star = none;  // where the pattern goes on after its last '%'
    std::size_t star_name = 0;
    // Matches without recursion, going back only to the last '%'. For "a%c" and "abcc", 'a'
    // matches and '%' first takes nothing; it then grows over "b", 'c' matches, but one 'c' is
    // left over. So '%' grows to "bc", the last 'c' matches and the answer is true.
    while (n < name.size()) {
        if (p < pattern.size() && pattern[p] == '%') {
            star = ++p;
            star_name = n;
            continue;
        }
        if (p < pattern.size() && pattern[p] == '_') {
            ++p;
            n = next_character(name, n);
            continue;
        }
        if (p < pattern.size()) {
            // An escaped wildcard gets here because the tests above see the backslash, not the
            // character after it: "a\_b" covers "a_b" but not "axb". A backslash at the very end
            // of the pattern stands for itself.
            const bool escaped = pattern[p] == '\\' && p + 1 < pattern.size();
            if (pattern[escaped ? p + 1 : p] == name[n]) {
                p += escaped ? 2 : 1;
                ++n;
                continue;
            }
        }
        if (star == none) {
            return false;
        }
        // Lets the last '%' take one more whole character and tries the rest of the pattern again
        // from there.
        p = star;
        star_name = next_character(name, star_name);
        n = star_name;
    }
    // The name is used up; what remains of the pattern may only be '%', which also matches
    // nothing: "shop%" covers "shop".
    while (p < pattern.size() && pattern[p] == '%') {
        ++p;
    }
    return p == pattern.size();
}

std::vector<std::string> missing_rights(const Grants& grants, std::string_view login,
                                        std::string_view db, const ListedObjects& objects) {
    std::vector<std::string> missing;
    const auto lacks = [&](std::string_view right, std::string_view what) {
        missing.push_back(
            fmt::format("the login {} has no {} right on {}: its {} cannot be backed up", login,
                        right, db, what));
    };
    if (!database_holds(grants, db, "SELECT")) {
        lacks("SELECT", "tables");
    }
    if (!objects.views.empty() && !every_table_holds(grants, db, objects.views, "SHOW VIEW")) {
        lacks("SHOW VIEW", "views");
    }
    if (!every_table_holds(grants, db, objects.tables, "TRIGGER")) {
        lacks("TRIGGER", "triggers");
    }
    // Events belong to the database and not to a table, so grants on single tables are not
    // consulted.
    if (!database_holds(grants, db, "EVENT")) {
        lacks("EVENT", "events");
    }
    // Any level will do here: SELECT held globally, on a pattern covering `mysql`, or on the table
    // `proc` alone.
    if (!table_holds(grants, "mysql", "proc", "SELECT")) {
        missing.push_back(
            fmt::format("the login {} has no SELECT right on mysql.proc: the routines of {} cannot "
                        "be backed up",
                        login, db));
    }
    return missing;
}

std::vector<std::string> hidden_databases(const Grants& grants, std::string_view login) {
    // A login with only "GRANT USAGE ON *.*" has the global set {"USAGE"}, which is not among the
    // database rights, and gets the text; with a global SELECT the result is empty.
    const bool all_listed =
        holds(grants.global, "SHOW DATABASES") ||
        std::any_of(k_database_rights.begin(), k_database_rights.end(),
                    [&](std::string_view right) { return holds(grants.global, right); });
    if (all_listed) {
        return {};
    }
    return {
        fmt::format("the login {} has no SHOW DATABASES right: the databases it holds no right "
                    "on are not listed and cannot be backed up",
                    login)};
}

}  // namespace corlen::backup
