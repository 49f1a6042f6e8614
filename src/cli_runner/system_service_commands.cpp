#include "cli_runner/system_service_commands.hpp"

#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "cli_runner/output.hpp"
#include "cli_runner/table.hpp"
#include "config/config.hpp"
#include "infra/text.hpp"
#include "platform/config_access.hpp"
#include "platform/system_service.hpp"

namespace corlen::cli_runner {
namespace {

// install and uninstall, after their heading line: the tick and the operation's message.
void report_announced(const platform::ServiceResult<std::string>& result) {
    if (!result) {
        fail(result.error());
    }
    print_done(*result);
}

// start and stop: a progress line whose OK hides the operation's message.
void run_progress(std::string_view text, platform::ServiceResult<std::string> (*operation)()) {
    begin_progress(text);
    const auto result = operation();
    if (!result) {
        fail_progress(result.error());
    }
    finish_progress(true);
}

Cell yes_no(bool value, Colour no_colour) {
    return value ? Cell{"Yes", Colour::green} : Cell{"No", no_colour};
}

// The manager's answer may span lines (launchd's dictionary indented by tabs, systemd's
// properties). The table has no multi-line cells: each further line gets a row of its own, tabs
// widened so borders align.
void add_detail_rows(Table& table, std::string_view detail) {
    const auto lines = infra::split_lines(detail);
    if (lines.empty()) {
        table.add_row({{"Detail"}, {""}});
        return;
    }
    for (std::size_t i = 0; i < lines.size(); ++i) {
        std::string line;
        for (const char c : lines[i]) {
            line += c == '\t' ? std::string(4, ' ') : std::string(1, c);
        }
        table.add_row({{i == 0 ? "Detail" : ""}, {std::move(line)}});
    }
}

void run_status() {
    const auto status = platform::system_service_status();
    if (!status) {
        fail(status.error());
    }
    print_big_heading("TAVO CORLEN SERVICE STATUS", 50, true);
    Table table({"Property", "Value"});
    table.add_row({{"Platform"}, {std::string(platform::service_platform_name())}});
    table.add_row({{"Installed"}, yes_no(status->installed, Colour::red)});
    table.add_row({{"Running"}, yes_no(status->running, Colour::red)});
    table.add_row({{"Enabled"}, yes_no(status->enabled, Colour::yellow)});
    if (status->pid) {
        table.add_row({{"PID"}, {std::to_string(*status->pid)}});
    }
    add_detail_rows(table, status->detail);
    print_table(table);
    // A misspelt key leaves its setting at the default, which explains a daemon that refuses
    // every request or listens elsewhere.
    if (const auto reading = config::read_config_file(); reading) {
        if (const std::string unknown = config::unknown_keys_text(reading->unknown_keys);
            !unknown.empty()) {
            fmt::print("\n  {} {}\n", styled("Warning:", k_yellow), terminal_text(unknown));
        }
    }
    print_blank_line();
}

}  // namespace

void run_system_service(main::ServiceAction action) {
    switch (action) {
        case main::ServiceAction::install:
            // The heading shows before the operation runs: the manager may take a while.
            fmt::print("  Installing tavo-corlen as a system service ({})...\n",
                       platform::service_platform_name());
            std::fflush(stdout);
            report_announced(platform::install_system_service());
            return;
        case main::ServiceAction::uninstall:
            fmt::print("  Uninstalling tavo-corlen system service...\n");
            std::fflush(stdout);
            report_announced(platform::uninstall_system_service());
            return;
        case main::ServiceAction::start:
            run_progress("Starting tavo-corlen service", platform::start_system_service);
            return;
        case main::ServiceAction::stop:
            run_progress("Stopping tavo-corlen service", platform::stop_system_service);
            return;
        case main::ServiceAction::status:
            run_status();
            return;
        case main::ServiceAction::refresh:
            fmt::print("  Refreshing the tavo-corlen system service...\n");
            std::fflush(stdout);
            report_announced(platform::refresh_system_service());
            return;
        case main::ServiceAction::share_config:
            fmt::print("  Sharing the configuration directory...\n");
            std::fflush(stdout);
            report_announced(platform::share_config_directory());
            return;
    }
}

}  // namespace corlen::cli_runner
