#include "main/entry.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "cli_runner/runner.hpp"
#include "config/paths.hpp"
#include "daemon/daemon.hpp"
#include "desktop/app.hpp"
#include "infra/logging.hpp"
#include "infra/runtime.hpp"
#include "main/cli.hpp"
#include "platform/system_service.hpp"

namespace corlen::main {
namespace {

namespace log = infra::log;

// Invalid directives are reported once, on standard error, whichever destination follows.
log::Filter filter_from_environment() {
    const char* spec = std::getenv(std::string(log::k_filter_variable).c_str());
    std::vector<std::string> warnings;
    log::Filter filter = log::program_filter(
        spec != nullptr ? std::optional<std::string_view>(spec) : std::nullopt, warnings);
    for (const std::string& warning : warnings) {
        fmt::print(stderr, "{}\n", warning);
    }
    return filter;
}

log::Colour colour_from_environment() {
    const char* no_colour = std::getenv("NO_COLOR");
    return no_colour != nullptr && no_colour[0] != '\0' ? log::Colour::off : log::Colour::on;
}

std::unique_ptr<infra::Runtime> create_runtime() {
    auto runtime = infra::Runtime::create();
    if (!runtime) {
        fmt::print(stderr, "Failed building the asynchronous runtime: {}\n", runtime.error());
        std::exit(1);
    }
    return std::move(*runtime);
}

int run_command_line(CliCommand command) {
    init_command_line_logging();
    auto runtime = create_runtime();
    runtime->block_on([&] { cli_runner::run_cli(std::move(command)); });
    return 0;
}

[[noreturn]] void run_daemon_mode() {
    init_daemon_logging();
    platform::restrict_service_output();
    log::info(log::k_program_target, "Starting tavo-corlen in daemon mode");
    auto runtime = create_runtime();
    int status = 0;
    runtime->block_on([&] { status = daemon::run_daemon(*runtime); });
    // The loops, and after a drain that ran out of time some handlers, may still be at work:
    // they end with the process, without the destructors that would wait for them.
    std::fflush(nullptr);
    std::_Exit(status);
}

[[noreturn]] void run_desktop_mode() {
    init_stdout_logging();
    log::info(log::k_program_target, "Starting tavo-corlen");
    const int status = desktop::run_desktop_app();
    // Commands still at work when the window closed end with the process, without the
    // destructors of what they use.
    std::fflush(nullptr);
    std::_Exit(status);
}

}  // namespace

void init_stdout_logging() {
    log::install_stdout(filter_from_environment(), colour_from_environment());
}

void init_command_line_logging() {
    log::install_stderr(filter_from_environment(), colour_from_environment());
}

void init_daemon_logging() {
    log::Filter filter = filter_from_environment();
    std::error_code ignored;
    std::filesystem::create_directories(config::config_dir(), ignored);
    if (!log::install_file(config::daemon_log_path(), filter)) {
        log::install_stdout(std::move(filter), colour_from_environment());
    }
}

int run_main(int argc, char** argv) {
    // Writes to a closed pipe or socket must come back as EPIPE, not end the process.
    std::signal(SIGPIPE, SIG_IGN);

    const std::vector<std::string> args(argv, argv + argc);
    ParseResult parsed = parse_cli(args);
    if (const auto* exit = std::get_if<infra::cmdline::ParseExit>(&parsed)) {
        fmt::print(exit->to_stderr ? stderr : stdout, "{}", exit->text);
        return exit->status;
    }
    Cli& cli = std::get<Cli>(parsed);
    if (!cli.command) {
        run_desktop_mode();
    }
    if (std::holds_alternative<command::Daemon>(*cli.command)) {
        run_daemon_mode();
    }
    return run_command_line(std::move(*cli.command));
}

}  // namespace corlen::main
