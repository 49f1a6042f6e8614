#include "main/cli.hpp"

#include <functional>
#include <stdexcept>
#include <utility>

#include "config/version.hpp"

namespace corlen::main {
namespace {

using infra::cmdline::ArgKind;
using infra::cmdline::ArgSpec;
using infra::cmdline::CommandSpec;
using infra::cmdline::Matches;
using infra::cmdline::SubcommandRule;
using infra::cmdline::ValueType;

const char* const k_since_until_help =
    "(e.g. \"2h\", \"1d\", \"2026-03-04T10:00:00\", or Unix timestamp)";

ArgSpec flag(std::string id, std::string help) {
    return ArgSpec{.id = std::move(id), .kind = ArgKind::flag, .help = std::move(help)};
}

ArgSpec option(std::string id, std::string value_name, std::string help, char short_name = 0,
               ValueType type = ValueType::text) {
    return ArgSpec{.id = std::move(id),
                   .kind = ArgKind::option,
                   .short_name = short_name,
                   .value_name = std::move(value_name),
                   .type = type,
                   .help = std::move(help)};
}

ArgSpec positional(std::string id, std::string value_name, bool required, std::string help) {
    return ArgSpec{.id = std::move(id),
                   .kind = ArgKind::positional,
                   .value_name = std::move(value_name),
                   .required = required,
                   .help = std::move(help)};
}

CommandSpec leaf(std::string name, std::string about, std::vector<ArgSpec> args = {}) {
    return CommandSpec{.name = std::move(name), .about = std::move(about), .args = std::move(args)};
}

CommandSpec parent(std::string name, std::string about, SubcommandRule rule,
                   std::vector<CommandSpec> subcommands, std::vector<ArgSpec> args = {}) {
    return CommandSpec{.name = std::move(name),
                       .about = std::move(about),
                       .args = std::move(args),
                       .subcommands = std::move(subcommands),
                       .subcommand_rule = rule};
}

std::string required_value(const Matches& m, std::string_view id) {
    auto value = m.value(id);
    if (!value) {
        // The parser refuses a command line without it; reaching here is a broken table.
        throw std::logic_error("required argument missing after parse: " + std::string(id));
    }
    return *value;
}

const Matches& nested(const Matches& m) {
    return *m.subcommand;
}

BackupArgs to_backup(const Matches& m) {
    BackupArgs args{.db_only = m.flag("db_only"), .upload = m.flag("upload")};
    if (m.subcommand_name == "full") {
        args.action = backup_action::Full{};
    } else if (m.subcommand_name == "partial") {
        args.action = backup_action::Partial{};
    } else if (m.subcommand_name == "list") {
        args.action = backup_action::List{.remote = nested(m).flag("remote")};
    }
    return args;
}

BinlogArgs to_binlog(const Matches& m) {
    return {m.subcommand_name == "lan-ship" ? BinlogAction::lan_ship : BinlogAction::status};
}

ServiceArgs to_service(const Matches& m) {
    static const std::pair<std::string_view, ServiceAction> k_actions[] = {
        {"install", ServiceAction::install},
        {"uninstall", ServiceAction::uninstall},
        {"start", ServiceAction::start},
        {"stop", ServiceAction::stop},
        {"status", ServiceAction::status},
        {"refresh", ServiceAction::refresh},
        {"share-config", ServiceAction::share_config},
    };
    for (const auto& [name, action] : k_actions) {
        if (m.subcommand_name == name) {
            return {action};
        }
    }
    throw std::logic_error("unknown service action: " + m.subcommand_name);
}

LogFileArgs to_log_file(const Matches& m) {
    const Matches& sub = nested(m);
    if (m.subcommand_name == "list") {
        return {log_file_action::List{sub.value("path")}};
    }
    if (m.subcommand_name == "read") {
        return {log_file_action::Read{required_value(sub, "path"), sub.number("tail"),
                                      sub.number("offset"), sub.number("limit")}};
    }
    return {log_file_action::Sources{}};
}

using Converter = std::function<CliCommand(const Matches&)>;

// Subcommand name -> record builder, in help order.
const std::vector<std::pair<std::string_view, Converter>>& converters() {
    static const std::vector<std::pair<std::string_view, Converter>> table = {
        {"detect", [](const Matches& m) { return command::Detect{m.flag("json")}; }},
        {"status", [](const Matches&) { return command::Status{}; }},
        {"start", [](const Matches& m) { return command::Start{required_value(m, "service")}; }},
        {"stop", [](const Matches& m) { return command::Stop{required_value(m, "service")}; }},
        {"restart",
         [](const Matches& m) { return command::Restart{required_value(m, "service")}; }},
        {"logs",
         [](const Matches& m) {
             return command::Logs{required_value(m, "service"), m.number("lines").value_or(100),
                                  m.value("since"), m.value("until")};
         }},
        {"health", [](const Matches& m) { return command::Health{m.value("service")}; }},
        {"backup", [](const Matches& m) { return command::Backup{to_backup(m)}; }},
        {"restore",
         [](const Matches& m) {
             return command::Restore{{m.value("backup_id"), m.flag("latest"), m.flag("db_only")}};
         }},
        {"binlog", [](const Matches& m) { return command::Binlog{to_binlog(m)}; }},
        {"info", [](const Matches&) { return command::Info{}; }},
        {"version", [](const Matches&) { return command::Version{}; }},
        {"service", [](const Matches& m) { return command::Service{to_service(m)}; }},
        {"log-file", [](const Matches& m) { return command::LogFile{to_log_file(m)}; }},
        {"network",
         [](const Matches& m) {
             return command::Network{m.flag("speed"), m.flag("json")};
         }},
        {"pull", [](const Matches&) { return command::Pull{}; }},
        {"pull-jars",
         [](const Matches& m) { return command::PullJars{m.value("services").value_or("all")}; }},
        {"jar-updates", [](const Matches&) { return command::JarUpdates{}; }},
        {"setup-https", [](const Matches&) { return command::SetupHttps{}; }},
        {"daemon", [](const Matches&) { return command::Daemon{}; }},
    };
    return table;
}

}  // namespace

std::string_view command_name(const CliCommand& command) {
    return converters().at(command.index()).first;
}

void add_cli_subcommands(CommandSpec& command) {
    const std::string since = std::string("Show logs since ") + k_since_until_help;
    const std::string until = std::string("Show logs until ") + k_since_until_help;
    ArgSpec lines =
        option("lines", "LINES", "Number of lines to show", 'n', ValueType::unsigned_integer);
    lines.default_value = "100";
    ArgSpec services = positional("services", "SERVICES", false,
                                  "Specific service name or \"all\" (default: all)");
    services.default_value = "all";
    const auto service_arg = [] {
        return std::vector{
            positional("service", "SERVICE", true, "Service/container name, or \"all\"")};
    };

    command.subcommands = {
        leaf("detect", "Scan for existing Tavo Docker deployment",
             {flag("json", "Output as JSON")}),
        leaf("status", "Show status of all Tavo services"),
        leaf("start", "Start a Docker service (or \"all\")", service_arg()),
        leaf("stop", "Stop a Docker service (or \"all\")", service_arg()),
        leaf("restart", "Restart a Docker service (or \"all\")", service_arg()),
        leaf("logs", "Show container logs",
             {positional("service", "SERVICE", true, "Service/container name"), lines,
              option("since", "SINCE", since), option("until", "UNTIL", until)}),
        leaf("health", "Check health of services",
             {positional("service", "SERVICE", false, "Specific service name (omit for all)")}),
        parent("backup", "Backup operations", SubcommandRule::optional,
               {leaf("full", "Run a full backup"),
                leaf("partial", "Run a partial backup (important tables only)"),
                leaf("list", "List backup history", {flag("remote", "Show remote GCS backups")})},
               {flag("db_only", "Backup only databases (no data dirs)"),
                flag("upload", "Upload to GCS after backup")}),
        leaf("restore", "Restore from a backup",
             {positional("backup_id", "BACKUP_ID", false, "Backup ID to restore"),
              flag("latest", "Restore the latest backup"),
              flag("db_only", "Restore only databases")}),
        parent("binlog", "Binlog shipping operations", SubcommandRule::required,
               {leaf("lan-ship", "Ship binlog files to LAN network share"),
                leaf("status", "Show binlog shipping status")}),
        leaf("info", "Show corlen configuration info"),
        leaf("version", "Show version"),
        parent("service",
               "Manage the tavo-corlen system service (install/uninstall/start/stop/status)",
               SubcommandRule::required,
               {leaf("install", "Install tavo-corlen as a system service"),
                leaf("uninstall", "Uninstall the tavo-corlen system service"),
                leaf("start", "Start the tavo-corlen system service"),
                leaf("stop", "Stop the tavo-corlen system service"),
                leaf("status", "Show system service status"),
                leaf("refresh",
                     "Restart an installed system service on this executable (after an upgrade)"),
                leaf("share-config",
                     "Create the configuration directory and share it with the tavo-corlen "
                     "group and the account that ran sudo")}),
        parent("log-file", "Read host log files (not Docker container logs)",
               SubcommandRule::required,
               {leaf("sources", "List known log source directories"),
                leaf("list", "List log files in a directory",
                     {option("path", "PATH",
                             "Directory path to scan (omit to scan all known sources)")}),
                leaf("read", "Read a log file",
                     {positional("path", "PATH", true, "Path to the log file"),
                      option("tail", "TAIL", "Number of lines to show from the end", 'n',
                             ValueType::unsigned_integer),
                      option("offset", "OFFSET", "Line offset for pagination", 0,
                             ValueType::unsigned_integer),
                      option("limit", "LIMIT", "Number of lines per page", 0,
                             ValueType::unsigned_integer)})}),
        leaf("network", "Check internet connectivity and speed",
             {flag("speed", "Run full speed test (download + upload)"),
              flag("json", "Output as JSON")}),
        leaf("pull", "Pull hospital settings from cloud"),
        leaf("pull-jars", "Pull latest JARs from GCS (native deployment mode)", {services}),
        leaf("jar-updates", "Check for available JAR updates"),
        leaf("setup-https",
             "Set up HTTPS for the hospital network: certificates, nginx configuration, client "
             "script (as root)"),
        leaf("daemon", "Run in daemon mode (background service)"),
    };
}

CommandSpec build_cli_command() {
    CommandSpec command{
        .name = "tavo",
        .about = "Tavo Corlen \u2014 Hospital Deployment Control Center",
        .long_about =
            "Control center for managing Tavo hospital Docker deployments.\n"
            "Run without arguments to launch the GUI, or use subcommands for CLI mode.",
        .version = std::string(config::k_version),
        .subcommand_rule = SubcommandRule::optional,
    };
    add_cli_subcommands(command);
    return command;
}

ParseResult parse_cli(std::span<const std::string> args) {
    static const CommandSpec definition = build_cli_command();
    auto outcome = infra::cmdline::parse(definition, args);
    if (auto* exit = std::get_if<infra::cmdline::ParseExit>(&outcome)) {
        return std::move(*exit);
    }
    const Matches& top = std::get<Matches>(outcome);
    if (top.subcommand_name.empty()) {
        return Cli{};
    }
    for (const auto& [name, convert] : converters()) {
        if (name == top.subcommand_name) {
            return Cli{convert(*top.subcommand)};
        }
    }
    throw std::logic_error("subcommand without a record: " + top.subcommand_name);
}

}  // namespace corlen::main
