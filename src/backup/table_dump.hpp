// Table dumps by mysqldump, run locally when it is installed and otherwise inside the running
// MySQL container, several runs at once, each over a batch of tables of one database whose
// output is split into a dump per table (dump_splitter.hpp); each dump is compressed as it
// streams in, on compression threads the runs share, so no table's plain dump ever sits on disk or
// in memory, and is handed on as soon as it is complete. The tables of a batch that fails and
// were not complete yet are dumped again one by one, so a failure stays with its table.
//
// Thread safety: a `TableDumps` belongs to the thread that made it; its workers are its own.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "config/records.hpp"
#include "error/error.hpp"
#include "infra/zip_writer.hpp"

namespace corlen::backup {

struct TableDump {
    std::string db;
    std::string table;
    std::filesystem::path output;  // gets the dump, deflated, until it is handed on
    std::uint64_t size = 0;        // of its rows as the server guesses it; 0 when unknown
};

// Takes the complete dump of table `index`, deflated in `data.path`, on the thread that dumped it;
// the file is removed once it returns. What it returns is the table's outcome.
using TableDone =
    std::function<error::Result<void>(std::size_t index, const infra::DeflatedData& data)>;

// Run inside the MySQL container around its mysqldump: `docker exec` keeps a command running when
// its client goes, so the dump would hold its transaction open for nothing. The script's stdin
// stays open for as long as the backup lives (`hold_stdin_open`); its end stops the dump.
inline constexpr std::string_view k_stop_with_stdin_script =
    "exec 3<&0\n"
    "\"$@\" 3<&- &\n"
    "dump=$!\n"
    "{ while read -r line <&3; do :; done; kill \"$dump\" 2>/dev/null; } &\n"
    "watcher=$!\n"
    "wait \"$dump\"\n"
    "status=$?\n"
    "kill \"$watcher\" 2>/dev/null\n"
    "wait \"$watcher\" 2>/dev/null\n"
    "exit \"$status\"\n";

class TableDumps {
  public:
    // Starts dumping `tables` (structure and rows; structure only for a partial backup), a few
    // runs at once (`parallel_dump_runs`) with `compression_threads` of them compressing, the
    // largest tables first. Each complete dump goes to `done`.
    TableDumps(const config::CorlenConfig& config, config::BackupType type,
               std::vector<TableDump> tables, TableDone done);
    TableDumps(const TableDumps&) = delete;
    TableDumps& operator=(const TableDumps&) = delete;
    // Stops the dumps still under way (their tools are killed at their next output) and waits for
    // the threads.
    ~TableDumps();

    // Waits for every dump; their outcomes in the order of the tables: what `done` returned, or
    // `MySqlConnection` "Failed to run mysqldump: {}", "Failed to run docker exec mysqldump: {}",
    // "mysqldump failed for {db}.{table}: {its error output}" or "mysqldump not found locally and
    // no running MySQL Docker container found. ...", or `Io` for the output file. No dump leaves a
    // file.
    [[nodiscard]] std::vector<error::Result<void>> wait();

    struct State;

  private:
    std::unique_ptr<State> m_state;
};

}  // namespace corlen::backup
