// Table dumps by mysqldump, run locally when it is installed and otherwise inside the running
// MySQL container, several runs at once, each over a batch of tables of one database whose
// output is split into a dump per table (dump_splitter.hpp); each dump is compressed as it
// streams in, so no table's plain dump ever sits on disk or in memory. A batch that fails is
// dumped again table by table, so a failure stays with its table.
//
// Thread safety: a `TableDumps` belongs to the thread that made it; its workers are its own.
#pragma once

#include <filesystem>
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
    std::filesystem::path output;  // gets the dump, deflated (infra::DeflateFile)
};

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
    // Starts dumping `tables` (structure and rows; structure only for a partial backup) on a few
    // threads at once. Tables of one database come one after another in `tables`.
    TableDumps(const config::CorlenConfig& config, config::BackupType type,
               std::vector<TableDump> tables);
    TableDumps(const TableDumps&) = delete;
    TableDumps& operator=(const TableDumps&) = delete;
    // Stops the dumps still under way (their tools are killed at their next output) and waits for
    // the threads.
    ~TableDumps();

    // Waits for every dump; their outcomes in the order of the tables: the deflated dump, or
    // `MySqlConnection` "Failed to run mysqldump: {}", "Failed to run docker exec mysqldump: {}",
    // "mysqldump failed for {db}.{table}: {its error output}" or "mysqldump not found locally and
    // no running MySQL Docker container found. ...", or `Io` for the output file. A failed dump
    // leaves no file.
    [[nodiscard]] std::vector<error::Result<infra::DeflatedData>> wait();

    struct State;

  private:
    std::unique_ptr<State> m_state;
};

}  // namespace corlen::backup
