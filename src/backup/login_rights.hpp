// What the backup's login may see. The server's listings (SHOW DATABASES, SHOW FULL TABLES,
// INFORMATION_SCHEMA) leave out, without a word, what the login has no right to, so a backup made
// by a login without the TRIGGER right simply has no triggers. The login's grants, as SHOW GRANTS
// gives them (its own and those of its active roles, nested ones included), tell beforehand
// whether it sees every object of each kind in a database.
//
// Thread safety: pure functions over values.
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corlen::backup {

// Privileges in upper case as SHOW GRANTS writes them ("SELECT", "SHOW VIEW"); "ALL PRIVILEGES"
// holds every one.
using Privileges = std::set<std::string, std::less<>>;

struct Grants {
    Privileges global;  // on *.*
    // On `db`.*, by the database pattern as granted (`%` and `_` are wildcards, `\` escapes).
    std::vector<std::pair<std::string, Privileges>> databases;
    // On `db`.`table`, by database and table.
    std::map<std::pair<std::string, std::string>, Privileges> tables;
};

// The grants of the lines of SHOW GRANTS. Lines of other forms (roles granted, PROXY, SET DEFAULT
// ROLE) and column and routine grants add nothing.
[[nodiscard]] Grants parse_grants(const std::vector<std::string>& lines);

// Whether the database pattern `pattern` of a grant covers the database `name`.
[[nodiscard]] bool database_pattern_matches(std::string_view pattern, std::string_view name);

// The objects of a database the rights are checked against, as the login lists them.
struct ListedObjects {
    std::vector<std::string> tables;  // base tables and sequences
    std::vector<std::string> views;
};

// What the login `login` ("backup@%") with `grants` cannot see of database `db`, one text for each
// right it lacks, in this order: "the login {login} has no SELECT right on {db}: its tables cannot
// be backed up" (SELECT on the database or globally: grants on single tables cannot show that no
// table is missing), "... no SHOW VIEW right on {db}: its views cannot be backed up" (only when
// it lists views), "... no TRIGGER right on {db}: its triggers cannot be backed up" (on the
// database, globally, or on every table), "... no EVENT right on {db}: its events cannot be backed
// up", and "the login {login} has no SELECT right on mysql.proc: the routines of {db} cannot be
// backed up" (the server lists other people's routines, with their bodies, only to such a login).
// Empty when it sees everything.
[[nodiscard]] std::vector<std::string> missing_rights(const Grants& grants, std::string_view login,
                                                      std::string_view db,
                                                      const ListedObjects& objects);

// Whether SHOW DATABASES lists every database for `grants`: with the SHOW DATABASES right, or any
// database right held globally. Otherwise it leaves out those the login holds no right on. The
// text naming the lack for `login` when not: "the login {login} has no SHOW DATABASES right: the
// databases it holds no right on are not listed and cannot be backed up".
[[nodiscard]] std::vector<std::string> hidden_databases(const Grants& grants,
                                                        std::string_view login);

}  // namespace corlen::backup
