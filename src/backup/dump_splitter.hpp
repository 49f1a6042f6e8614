// Splits the output of one mysqldump run over several tables of a database into each table's own
// dump, as a run for that table alone would write it: the settings the tool writes before the
// first table, then the table's part (the last table's part ends with the tool's closing lines).
// Each mysqldump run costs a process start and a connection; one run for a batch of tables
// spares those.
//
// Thread safety: a splitter belongs to one thread at a time.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.hpp"

namespace corlen::backup {

class DumpSplitter {
  public:
    // Gets each table's dump in order: `table` counts from 0 in the order of the names and never
    // goes back; a table's dump is complete once the next one's begins, or after `finish`.
    using Sink = std::function<error::Result<void>(std::size_t table, std::string_view bytes)>;

    // `tables` in the order they were given to mysqldump, which dumps them in that order.
    DumpSplitter(std::vector<std::string> tables, Sink sink);

    // Takes the next piece of the output. Fails with `sink`'s error, or with `Internal` when the
    // opening settings run on without the first table (an output of another form).
    [[nodiscard]] error::Result<void> feed(std::string_view data);

    // After the whole output. Fails with `Internal` when some table's part never began (an output
    // of another form: the caller should dump those tables one by one), or with `sink`'s error.
    [[nodiscard]] error::Result<void> finish();

    // The line mysqldump writes, with the blank and dashed lines around it, where a table's part
    // begins.
    [[nodiscard]] static std::string table_marker(std::string_view table);

  private:
    [[nodiscard]] error::Result<void> emit(std::string_view bytes);

    // Constant after construction.
    std::vector<std::string> m_markers;
    Sink m_sink;

    std::string m_header;       // what came before the first table
    std::size_t m_started = 0;  // tables whose part has begun
    std::string m_pending;      // held back: it may be the start of the next marker
};

}  // namespace corlen::backup
