// A sequence's file in a backup: its definition and its state, standing alone as a table's file
// does (names unqualified, the current database set by whoever loads it), so the restore loads it
// as it loads a table, before the tables whose defaults take their values from it.
//
// Thread safety: distinct calls may run at once.
#pragma once

#include <string>
#include <string_view>

#include "error/error.hpp"
#include "infra/mysql_pool.hpp"

namespace corlen::backup {

// The file of sequence `name` of `db`, read on a session of `pool`: its definition (SHOW CREATE
// SEQUENCE) and the next value it has not handed out yet with its count of cycles. Read after the
// tables' moment, that value lies past every value the dumped rows hold. Fails with
// `MySqlConnection` "Failed to dump {db}.{name}: {the server's text}", or "... the server showed
// no definition" / "... its state is not a number" for an answer of another form.
[[nodiscard]] error::Result<std::string> read_sequence_file(infra::MySqlPool& pool,
                                                            const std::string& db,
                                                            const std::string& name);

// The file's text: the header, the sequence dropped and created again from `create`, then
// "DO SETVAL(`{name}`, {next_value}, 0, {round})", so the next NEXTVAL gives `next_value`.
[[nodiscard]] std::string sequence_file_text(std::string_view db, std::string_view name,
                                             std::string_view create, std::string_view next_value,
                                             std::string_view round);

}  // namespace corlen::backup
