#include "main/cli.hpp"

#include <gtest/gtest.h>

namespace corlen::main {
namespace {

using infra::cmdline::ParseExit;

ParseResult parse_words(std::vector<std::string> words) {
    words.insert(words.begin(), "/usr/local/bin/tavo-corlen");
    return parse_cli(words);
}

std::string joined(const std::vector<std::string>& words) {
    std::string text;
    for (const auto& w : words) {
        text += (text.empty() ? "" : " ") + w;
    }
    return text;
}

TEST(CliParseTest, RecordsFromCommandLines) {
    const struct {
        std::vector<std::string> words;
        Cli expected;
    } cases[] = {
        {{}, Cli{}},
        {{"status"}, Cli{command::Status{}}},
        {{"detect", "--json"}, Cli{command::Detect{true}}},
        {{"start", "all"}, Cli{command::Start{"all"}}},
        {{"restart", "backend"}, Cli{command::Restart{"backend"}}},
        {{"logs", "backend"}, Cli{command::Logs{"backend", 100, std::nullopt, std::nullopt}}},
        {{"logs", "backend", "-n", "20"}, Cli{command::Logs{"backend", 20, {}, {}}}},
        {{"logs", "backend", "--lines=20"}, Cli{command::Logs{"backend", 20, {}, {}}}},
        {{"logs", "-n20", "backend"}, Cli{command::Logs{"backend", 20, {}, {}}}},
        {{"logs", "backend", "-n", "+7", "--since", "2h", "--until=1d"},
         Cli{command::Logs{"backend", 7, "2h", "1d"}}},
        {{"logs", "--", "-weird-name"}, Cli{command::Logs{"-weird-name", 100, {}, {}}}},
        {{"health"}, Cli{command::Health{}}},
        {{"health", "mysql"}, Cli{command::Health{"mysql"}}},
        {{"backup"}, Cli{command::Backup{BackupArgs{}}}},
        {{"backup", "--upload", "full"},
         Cli{command::Backup{BackupArgs{backup_action::Full{}, false, true}}}},
        {{"backup", "--db-only", "partial"},
         Cli{command::Backup{BackupArgs{backup_action::Partial{}, true, false}}}},
        {{"backup", "list", "--remote"},
         Cli{command::Backup{BackupArgs{backup_action::List{true}, false, false}}}},
        {{"restore"}, Cli{command::Restore{RestoreArgs{}}}},
        {{"restore", "--latest"}, Cli{command::Restore{RestoreArgs{std::nullopt, true, false}}}},
        {{"restore", "20250131-090507", "--db-only"},
         Cli{command::Restore{RestoreArgs{"20250131-090507", false, true}}}},
        {{"binlog", "lan-ship"}, Cli{command::Binlog{BinlogArgs{BinlogAction::lan_ship}}}},
        {{"binlog", "status"}, Cli{command::Binlog{BinlogArgs{BinlogAction::status}}}},
        {{"info"}, Cli{command::Info{}}},
        {{"version"}, Cli{command::Version{}}},
        {{"service", "install"}, Cli{command::Service{ServiceArgs{ServiceAction::install}}}},
        {{"service", "uninstall"}, Cli{command::Service{ServiceArgs{ServiceAction::uninstall}}}},
        {{"service", "stop"}, Cli{command::Service{ServiceArgs{ServiceAction::stop}}}},
        {{"service", "refresh"}, Cli{command::Service{ServiceArgs{ServiceAction::refresh}}}},
        {{"service", "share-config"},
         Cli{command::Service{ServiceArgs{ServiceAction::share_config}}}},
        {{"log-file", "sources"}, Cli{command::LogFile{LogFileArgs{log_file_action::Sources{}}}}},
        {{"log-file", "list"}, Cli{command::LogFile{LogFileArgs{log_file_action::List{}}}}},
        {{"log-file", "list", "--path", "/var/log"},
         Cli{command::LogFile{LogFileArgs{log_file_action::List{"/var/log"}}}}},
        {{"log-file", "read", "/var/log/system.log", "-n", "50", "--offset", "10"},
         Cli{command::LogFile{
             LogFileArgs{log_file_action::Read{"/var/log/system.log", 50, 10, std::nullopt}}}}},
        {{"network", "--speed", "--json"}, Cli{command::Network{true, true}}},
        {{"pull"}, Cli{command::Pull{}}},
        {{"pull-jars"}, Cli{command::PullJars{"all"}}},
        {{"pull-jars", "backend"}, Cli{command::PullJars{"backend"}}},
        {{"jar-updates"}, Cli{command::JarUpdates{}}},
        {{"setup-https"}, Cli{command::SetupHttps{}}},
        {{"daemon"}, Cli{command::Daemon{}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(joined(c.words));
        const ParseResult result = parse_words(c.words);
        ASSERT_TRUE(std::holds_alternative<Cli>(result)) << std::get<ParseExit>(result).text;
        EXPECT_TRUE(std::get<Cli>(result) == c.expected);
    }
}

TEST(CliParseTest, HelpVersionAndUsageErrors) {
    enum Stream { out, err };
    const struct {
        std::vector<std::string> words;
        int status;
        Stream stream;
        std::vector<std::string> contains;  // each must appear in the text
    } cases[] = {
        {{"--version"}, 0, out, {"tavo 0.3.11\n"}},
        {{"-V"}, 0, out, {"tavo 0.3.11\n"}},
        {{"-h"},
         0,
         out,
         {"Tavo Corlen \u2014 Hospital Deployment Control Center\n", "Usage: tavo [COMMAND]",
          "  log-file     Read host log files (not Docker container logs)\n",
          "  help         Print this message or the help of the given subcommand(s)\n",
          "-V, --version"}},
        {{"--help"},
         0,
         out,
         {"Control center for managing Tavo hospital Docker deployments.\nRun without arguments "
          "to launch the GUI, or use subcommands for CLI mode.\n"}},
        {{"logs", "--help"},
         0,
         out,
         {"Show container logs\n", "Usage: tavo logs [OPTIONS] <SERVICE>",
          "<SERVICE>  Service/container name", "-n, --lines <LINES>",
          "Number of lines to show [default: 100]"}},
        {{"backup", "-h"}, 0, out, {"Usage: tavo backup [OPTIONS] [COMMAND]", "--db-only"}},
        {{"backup", "list", "-h"}, 0, out, {"Usage: tavo backup list [OPTIONS]", "--remote"}},
        {{"pull-jars", "-h"}, 0, out, {"[SERVICES]", "[default: all]"}},
        {{"help", "logs"}, 0, out, {"Usage: tavo logs [OPTIONS] <SERVICE>"}},
        {{"log-file", "help", "read"}, 0, out, {"Usage: tavo log-file read [OPTIONS] <PATH>"}},
        {{"help"}, 0, out, {"Usage: tavo [COMMAND]"}},
        {{"binlog"}, 2, err, {"Usage: tavo binlog <COMMAND>", "lan-ship"}},
        {{"service"}, 2, err, {"Usage: tavo service <COMMAND>", "uninstall"}},
        {{"log-file"}, 2, err, {"Usage: tavo log-file <COMMAND>", "sources"}},
        {{"logs"},
         2,
         err,
         {"error: the following required arguments were not provided:\n  <SERVICE>",
          "Usage: tavo logs [OPTIONS] <SERVICE>", "For more information, try '--help'."}},
        {{"logs", "backend", "-n", "abc"},
         2,
         err,
         {"invalid value 'abc' for '--lines <LINES>': invalid digit found in string"}},
        {{"logs", "backend", "-n", "-5"}, 2, err, {"a value is required for '--lines <LINES>'"}},
        {{"logs", "backend", "-n", "18446744073709551616"},
         2,
         err,
         {"number too large to fit in target type"}},
        {{"logs", "backend", "--lines"}, 2, err, {"a value is required"}},
        {{"logs", "backend", "-n", "1", "-n", "2"}, 2, err, {"cannot be used multiple times"}},
        {{"backup", "full", "--upload"},
         2,
         err,
         {"unexpected argument '--upload' found", "Usage: tavo backup full"}},
        {{"status", "--version"}, 2, err, {"unexpected argument '--version' found"}},
        {{"frobnicate"}, 2, err, {"unrecognized subcommand 'frobnicate'", "Usage: tavo [COMMAND]"}},
        {{"stat"}, 2, err, {"unrecognized subcommand 'stat'"}},
        {{"help", "nothing"}, 2, err, {"unrecognized subcommand 'nothing'"}},
        {{"pull-jars", "a", "b"}, 2, err, {"unexpected argument 'b' found"}},
        {{"detect", "--json=yes"}, 2, err, {"unexpected value 'yes' for '--json'"}},
        {{"detect", "--json", "--json"}, 2, err, {"cannot be used multiple times"}},
        {{"--db-only"}, 2, err, {"unexpected argument '--db-only' found"}},
        {{"status", "\xFF"}, 2, err, {"invalid UTF-8"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(joined(c.words));
        const ParseResult result = parse_words(c.words);
        ASSERT_TRUE(std::holds_alternative<ParseExit>(result));
        const ParseExit& exit = std::get<ParseExit>(result);
        EXPECT_EQ(exit.status, c.status);
        EXPECT_EQ(exit.to_stderr, c.stream == err);
        for (const std::string& part : c.contains) {
            EXPECT_NE(exit.text.find(part), std::string::npos) << "missing: " << part << "\nin:\n"
                                                               << exit.text;
        }
    }
}

TEST(CliParseTest, ShortHelpHintsAtLongHelpOnlyAtTopLevel) {
    const auto top = std::get<ParseExit>(parse_words({"-h"})).text;
    EXPECT_NE(top.find("Print help (see more with '--help')"), std::string::npos) << top;
    EXPECT_EQ(top.find("Run without arguments"), std::string::npos);
    const auto sub = std::get<ParseExit>(parse_words({"status", "-h"})).text;
    EXPECT_EQ(sub.find("see more"), std::string::npos) << sub;
    EXPECT_EQ(sub.find("--version"), std::string::npos) << sub;
}

TEST(CliParseTest, CommandNamesFollowTheVariantOrder) {
    EXPECT_EQ(command_name(command::Detect{}), "detect");
    EXPECT_EQ(command_name(command::LogFile{}), "log-file");
    EXPECT_EQ(command_name(command::JarUpdates{}), "jar-updates");
    EXPECT_EQ(command_name(command::SetupHttps{}), "setup-https");
    EXPECT_EQ(command_name(command::Daemon{}), "daemon");
    const auto definition = build_cli_command();
    ASSERT_EQ(definition.subcommands.size(), std::variant_size_v<CliCommand>);
    EXPECT_EQ(definition.subcommands[7].name, "backup");
    EXPECT_EQ(definition.subcommands[13].name, "log-file");
}

}  // namespace
}  // namespace corlen::main
