// The `backup` subcommands (a full or partial run, the history list), `restore` and `binlog`.
#pragma once

#include "main/cli.hpp"

namespace corlen::cli_runner {

void run_backup_command(const main::BackupArgs& args);
void run_restore_command(const main::RestoreArgs& args);
void run_binlog_command(const main::BinlogArgs& args);

}  // namespace corlen::cli_runner
