// The names of a backup's objects as the archive holds them: as file and folder names, and in the
// comment lines of their SQL files. The dump writes them and the restore reads them back.
//
// Thread safety: pure functions.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corlen::backup {

// A name as a file or directory name: bytes that are not safe in a path ('/', '\', '%', control
// characters, a leading '.') are written as %XX, so "../x" cannot leave the dump directory.
[[nodiscard]] std::string object_file_name(std::string_view name);

// A name as it may stand in an SQL comment line of a dump file: control characters (a line break
// would end the comment and make the rest of the name a statement) are written as %XX.
[[nodiscard]] std::string comment_text(std::string_view name);

// The name `object_file_name` was made from: each %XX becomes its byte; anything else is kept.
[[nodiscard]] std::string decode_object_file_name(std::string_view file_name);

// Procedures and functions share `routines/`, and a database may hold a procedure and a function
// of one name. Such a function's file takes this mark after the name: "{name}%function.sql".
// `object_file_name` writes every '%' as %25, so no routine name gives the same file.
inline constexpr std::string_view k_function_file_mark = "%function";

// The name of the file (without ".sql") of the routine `name` of `routine_type` (PROCEDURE,
// FUNCTION) in a database whose routines are `routines` ((name, type) pairs): `object_file_name`
// of the name, with `k_function_file_mark` for a function that shares its name with a procedure.
// Names are compared without regard to case, as the server and some file systems do.
[[nodiscard]] std::string routine_file_stem(
    std::string_view name, std::string_view routine_type,
    const std::vector<std::pair<std::string, std::string>>& routines);

// The routine name of a file name (without ".sql") that `routine_file_stem` gave, or that an
// older backup gave (the name alone).
[[nodiscard]] std::string routine_name_of_file(std::string_view stem);

}  // namespace corlen::backup
