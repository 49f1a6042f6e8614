#include "cli_runner/backup_commands.hpp"

#include <chrono>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "backup/binlog.hpp"
#include "backup/history.hpp"
#include "backup/restore.hpp"
#include "backup/run.hpp"
#include "cli_runner/output.hpp"
#include "cli_runner/table.hpp"
#include "config/time_stamp.hpp"

namespace corlen::cli_runner {
namespace {

void run_one(config::BackupType type) {
    fmt::print("  Starting {} backup...\n", type == config::BackupType::full ? "full" : "partial");
    std::fflush(stdout);
    const auto result = backup::run_backup(type);
    if (!result) {
        fail(error::app_error_display(result.error()));
    }
    print_blank_line();
    fmt::print("  {} Backup completed!\n", styled("\u2713", Style{Colour::green, true}));
    fmt::print("  ID:       {}\n  Size:     {} MB\n  Duration: {}s\n",
               terminal_text(result->backup_id), result->size_mb, result->duration_seconds);
    print_blank_line();
}

Cell status_cell(config::BackupStatus status) {
    switch (status) {
        case config::BackupStatus::completed:
            return {"Completed", Colour::green};
        case config::BackupStatus::failed:
            return {"Failed", Colour::red};
        case config::BackupStatus::in_progress:
            return {"In Progress", Colour::yellow};
    }
    return {""};
}

std::string minute_utc(config::UtcTime time) {
    using namespace std::chrono;
    return config::format_local_minute(local_seconds{floor<seconds>(time).time_since_epoch()});
}

void list_history() {
    const auto records = backup::list_backups();
    if (!records) {
        fail(error::app_error_display(records.error()));
    }
    if (records->empty()) {
        fmt::print("{}\n", styled("No backup history found.", k_yellow));
        return;
    }
    print_section_heading("BACKUP HISTORY");
    Table table({"ID", "Type", "Status", "Size", "Date", "Uploaded"});
    for (const config::BackupRecord& record : *records) {
        table.add_row({{record.id},
                       {std::string(config::backup_type_display(record.type))},
                       status_cell(record.status),
                       {fmt::format("{} MB", record.size_mb)},
                       {minute_utc(record.created_at)},
                       {record.uploaded ? "Yes" : "No"}});
    }
    print_table(table);
    print_blank_line();
}

// The newest backup the restore takes.
std::string latest_completed() {
    const auto latest = backup::latest_restorable_backup_id();
    if (!latest) {
        fail(error::app_error_display(latest.error()));
    }
    if (!*latest) {
        fail("No completed backups found.");
    }
    return **latest;
}

void ship_binlogs() {
    fmt::print("  Shipping binlogs to LAN...\n");
    std::fflush(stdout);
    const auto result = backup::ship_binlogs_to_lan();
    if (!result) {
        fail(error::app_error_display(result.error()));
    }
    print_blank_line();
    fmt::print("  {} Binlog LAN shipping completed!\n",
               styled("\u2713", Style{Colour::green, true}));
    Table table({"Metric", "Value"});
    table.add_row({{"Files Shipped"}, {std::to_string(result->files_shipped)}});
    table.add_row({{"Bytes Shipped"}, {fmt::format("{} KB", result->bytes_shipped / 1024)}});
    table.add_row({{"Duration"}, {fmt::format("{}s", result->duration_seconds)}});
    if (!result->errors.empty()) {
        table.add_row({{"Errors"}, {fmt::format("{}", fmt::join(result->errors, "; "))}});
    }
    print_table(table);
    print_blank_line();
}

void show_binlog_status() {
    const auto status = backup::binlog_status();
    if (!status) {
        fail(error::app_error_display(status.error()));
    }
    const std::string none = "\u2014";
    print_section_heading("BINLOG STATUS");
    Table table({"Property", "Value"});
    table.add_row({{"LAN Enabled"},
                   status->lan_enabled ? Cell{"Yes", Colour::green} : Cell{"No", Colour::red}});
    table.add_row({{"Current Master File"}, {status->current_master_file.value_or(none)}});
    table.add_row(
        {{"Current Master Position"},
         {status->current_master_position ? std::to_string(*status->current_master_position)
                                          : none}});
    table.add_row({{"Files Pending"}, {std::to_string(status->files_pending)}});
    table.add_row({{"LAN Last Shipped"}, {status->lan_last_shipped_file.value_or(none)}});
    table.add_row(
        {{"LAN Last Shipped At"},
         {status->lan_last_shipped_at ? minute_utc(*status->lan_last_shipped_at) : none}});
    table.add_row({{"LAN Total Shipped"}, {std::to_string(status->lan_total_shipped)}});
    if (status->lan_last_error) {
        table.add_row({{"LAN Last Error"}, {*status->lan_last_error, Colour::red}});
    }
    print_table(table);
    print_blank_line();
}

}  // namespace

void run_binlog_command(const main::BinlogArgs& args) {
    if (args.action == main::BinlogAction::lan_ship) {
        ship_binlogs();
    } else {
        show_binlog_status();
    }
}

void run_restore_command(const main::RestoreArgs& args) {
    std::string id;
    if (args.latest) {
        id = latest_completed();
    } else if (args.backup_id) {
        id = *args.backup_id;
    } else {
        fail("Specify a backup ID or use --latest");
    }
    fmt::print("  Restoring backup {}...\n", styled(terminal_text(id), k_cyan));
    std::fflush(stdout);
    const auto restored = backup::restore_from_backup(id);
    if (!restored) {
        fail(error::app_error_display(restored.error()));
    }
    print_blank_line();
    fmt::print("  {} Restore completed!\n", styled("\u2713", Style{Colour::green, true}));
    for (const std::string& line : backup::summary_lines(*restored)) {
        fmt::print("  {}\n", terminal_text(line));
    }
    print_blank_line();
}

// `--db-only`, `--upload` and `list --remote` (and `restore --db-only`) are accepted for the
// command lines people already use; what a run uploads or copies comes from the configuration.
void run_backup_command(const main::BackupArgs& args) {
    if (!args.action || std::holds_alternative<main::backup_action::Full>(*args.action)) {
        run_one(config::BackupType::full);
    } else if (std::holds_alternative<main::backup_action::Partial>(*args.action)) {
        run_one(config::BackupType::partial);
    } else {
        list_history();
    }
}

}  // namespace corlen::cli_runner
