// The command-line definition of the executable and the records a parse produces.
//
// Pure data and functions; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "infra/cmdline.hpp"

namespace corlen::main {

namespace backup_action {
struct Full {
    bool operator==(const Full&) const = default;
};
struct Partial {
    bool operator==(const Partial&) const = default;
};
struct List {
    bool remote = false;
    bool operator==(const List&) const = default;
};
}  // namespace backup_action
using BackupAction = std::variant<backup_action::Full, backup_action::Partial, backup_action::List>;

struct BackupArgs {
    std::optional<BackupAction> action;  // absent: `backup` without a nested subcommand
    bool db_only = false;
    bool upload = false;
    bool operator==(const BackupArgs&) const = default;
};

struct RestoreArgs {
    std::optional<std::string> backup_id;
    bool latest = false;
    bool db_only = false;
    bool operator==(const RestoreArgs&) const = default;
};

enum class BinlogAction { lan_ship, status };
struct BinlogArgs {
    BinlogAction action = BinlogAction::status;
    bool operator==(const BinlogArgs&) const = default;
};

enum class ServiceAction { install, uninstall, start, stop, status, refresh, share_config };
struct ServiceArgs {
    ServiceAction action = ServiceAction::status;
    bool operator==(const ServiceArgs&) const = default;
};

namespace log_file_action {
struct Sources {
    bool operator==(const Sources&) const = default;
};
struct List {
    std::optional<std::string> path;
    bool operator==(const List&) const = default;
};
struct Read {
    std::string path;
    std::optional<std::uint64_t> tail;
    std::optional<std::uint64_t> offset;
    std::optional<std::uint64_t> limit;
    bool operator==(const Read&) const = default;
};
}  // namespace log_file_action
using LogFileAction =
    std::variant<log_file_action::Sources, log_file_action::List, log_file_action::Read>;

struct LogFileArgs {
    LogFileAction action;
    bool operator==(const LogFileArgs&) const = default;
};

// One variant per subcommand, in the order of the help listing.
namespace command {
struct Detect {
    bool json = false;
    bool operator==(const Detect&) const = default;
};
struct Status {
    bool operator==(const Status&) const = default;
};
struct Start {
    std::string service;
    bool operator==(const Start&) const = default;
};
struct Stop {
    std::string service;
    bool operator==(const Stop&) const = default;
};
struct Restart {
    std::string service;
    bool operator==(const Restart&) const = default;
};
struct Logs {
    std::string service;
    std::uint64_t lines = 100;
    std::optional<std::string> since;
    std::optional<std::string> until;
    bool operator==(const Logs&) const = default;
};
struct Health {
    std::optional<std::string> service;
    bool operator==(const Health&) const = default;
};
struct Backup {
    BackupArgs args;
    bool operator==(const Backup&) const = default;
};
struct Restore {
    RestoreArgs args;
    bool operator==(const Restore&) const = default;
};
struct Binlog {
    BinlogArgs args;
    bool operator==(const Binlog&) const = default;
};
struct Info {
    bool operator==(const Info&) const = default;
};
struct Version {
    bool operator==(const Version&) const = default;
};
struct Service {
    ServiceArgs args;
    bool operator==(const Service&) const = default;
};
struct LogFile {
    LogFileArgs args;
    bool operator==(const LogFile&) const = default;
};
struct Network {
    bool speed = false;
    bool json = false;
    bool operator==(const Network&) const = default;
};
struct Pull {
    bool operator==(const Pull&) const = default;
};
struct PullJars {
    std::string services = "all";
    bool operator==(const PullJars&) const = default;
};
struct JarUpdates {
    bool operator==(const JarUpdates&) const = default;
};
struct SetupHttps {
    bool operator==(const SetupHttps&) const = default;
};
struct Daemon {
    bool operator==(const Daemon&) const = default;
};
}  // namespace command

using CliCommand =
    std::variant<command::Detect, command::Status, command::Start, command::Stop, command::Restart,
                 command::Logs, command::Health, command::Backup, command::Restore, command::Binlog,
                 command::Info, command::Version, command::Service, command::LogFile,
                 command::Network, command::Pull, command::PullJars, command::JarUpdates,
                 command::SetupHttps, command::Daemon>;

struct Cli {
    std::optional<CliCommand> command;  // absent: no subcommand, the desktop application
    bool operator==(const Cli&) const = default;
};

// The subcommand's name as typed on the command line ("log-file").
[[nodiscard]] std::string_view command_name(const CliCommand& command);

// The whole definition: name "tavo", version, help texts and the subcommand tree.
[[nodiscard]] infra::cmdline::CommandSpec build_cli_command();

// Adds the subcommands, in help order, to `command`.
void add_cli_subcommands(infra::cmdline::CommandSpec& command);

using ParseResult = std::variant<Cli, infra::cmdline::ParseExit>;

// Parses the process arguments (`args[0]` is the program's path): a `Cli`, or the help, version
// or usage-error text with the exit status to end with.
[[nodiscard]] ParseResult parse_cli(std::span<const std::string> args);

}  // namespace corlen::main
