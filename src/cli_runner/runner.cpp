#include "cli_runner/runner.hpp"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "cli_runner/backup_commands.hpp"
#include "cli_runner/host_commands.hpp"
#include "cli_runner/log_file_commands.hpp"
#include "cli_runner/network_commands.hpp"
#include "cli_runner/output.hpp"
#include "cli_runner/release_commands.hpp"
#include "cli_runner/service_commands.hpp"
#include "cli_runner/setup_commands.hpp"
#include "cli_runner/system_service_commands.hpp"
#include "config/version.hpp"

namespace corlen::cli_runner {
namespace {

template <class... Fs>
struct Overloaded : Fs... {
    using Fs::operator()...;
};

}  // namespace

void run_cli(main::CliCommand command) {
    namespace cmd = main::command;
    std::visit(
        Overloaded{
            [](const cmd::Status&) { run_status(); },
            [](const cmd::Start& c) { run_service_action(ServiceAction::start, c.service); },
            [](const cmd::Stop& c) { run_service_action(ServiceAction::stop, c.service); },
            [](const cmd::Restart& c) { run_service_action(ServiceAction::restart, c.service); },
            [](const cmd::Logs& c) { run_logs(c); },
            [](const cmd::Health& c) { run_health(c.service); },
            [](const cmd::Backup& c) { run_backup_command(c.args); },
            [](const cmd::Restore& c) { run_restore_command(c.args); },
            [](const cmd::Binlog& c) { run_binlog_command(c.args); },
            [](const cmd::Detect& c) { run_detect(c.json); },
            [](const cmd::Info&) { run_info(); },
            [](const cmd::Version&) { fmt::print("tavo-corlen {}\n", config::k_version); },
            [](const cmd::Service& c) { run_system_service(c.args.action); },
            [](const cmd::LogFile& c) { run_log_file(c.args); },
            [](const cmd::Network& c) { run_network(c); },
            [](const cmd::Pull&) { run_pull(); },
            [](const cmd::PullJars& c) { run_pull_jars(c.services); },
            [](const cmd::JarUpdates&) { run_jar_updates(); },
            [](const cmd::SetupHttps&) { run_setup_https(); },
            [](const cmd::Daemon&) {
                fmt::print(stderr, "the daemon subcommand never reaches the command-line runner\n");
                std::abort();
            },
        },
        command);
}

}  // namespace corlen::cli_runner
