#include "platform/privileged.hpp"

#include <filesystem>

#include <fmt/format.h>
#include <unistd.h>

namespace corlen::platform {
namespace {

// pkexec's own exit statuses: the agent's dialog dismissed or the action refused, and no agent
// (or another failure) before the program ran.
constexpr int k_pkexec_not_authorised = 126;
constexpr int k_pkexec_no_agent = 127;

// sudo's own check costs nothing: it asks for no password and runs nothing of ours.
constexpr std::chrono::seconds k_sudo_check_timeout{30};

error::Result<infra::ProcessOutput> run(std::vector<std::string> argv,
                                        std::chrono::milliseconds timeout,
                                        std::optional<std::string> input = std::nullopt) {
    return infra::run_process(
        infra::Command{.argv = std::move(argv), .stdin_data = std::move(input)}, timeout);
}

// `program` on PATH, else in the system's folders of administrator programs.
error::Result<std::string> find_root_program(const std::string& program) {
    auto found = infra::find_program(program);
    if (found || program.find('/') != std::string::npos) {
        return found;
    }
    for (const std::string_view dir : {"/usr/local/sbin", "/usr/sbin", "/sbin"}) {
        const std::string candidate = std::string(dir) + "/" + program;
        if (::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    return found;
}

bool sudo_needs_no_password() {
    if (!infra::find_program("sudo")) {
        return false;
    }
    const auto checked = run({"sudo", "-n", "true"}, k_sudo_check_timeout);
    return checked && checked->success();
}

std::vector<std::string> prefixed(std::vector<std::string> prefix,
                                  const std::vector<std::string>& argv) {
    prefix.insert(prefix.end(), argv.begin(), argv.end());
    return prefix;
}

}  // namespace

error::Result<RootRun> run_as_root(
    std::vector<std::string> argv, std::chrono::milliseconds timeout,
    const std::vector<std::pair<std::string, std::string>>& environment,
    std::optional<std::string> input) {
    if (argv.empty()) {
        return std::unexpected(
            error::Io{std::make_error_code(std::errc::invalid_argument), "no program to run"});
    }
    const std::string program = argv.front();
    auto found = find_root_program(program);
    if (!found) {
        return std::unexpected(std::move(found.error()));
    }
    argv.front() = std::filesystem::absolute(*found).string();
    if (::geteuid() == 0) {
        auto output = infra::run_process(
            infra::Command{.argv = std::move(argv), .env = environment, .stdin_data = input},
            timeout);
        if (!output) {
            return std::unexpected(std::move(output.error()));
        }
        return RootRun{.elevation = Elevation::none, .output = std::move(*output)};
    }
    if (!environment.empty()) {
        std::vector<std::string> with_environment = {"/usr/bin/env"};
        for (const auto& [name, value] : environment) {
            with_environment.push_back(name + "=" + value);
        }
        argv = prefixed(std::move(with_environment), argv);
    }
    if (infra::find_program("pkexec")) {
        auto output = run(prefixed({"pkexec"}, argv), timeout, input);
        if (!output) {
            return std::unexpected(std::move(output.error()));
        }
        if (output->exit_code == k_pkexec_not_authorised) {
            return std::unexpected(error::PermissionDenied{fmt::format(
                "administrator rights for {} were not granted: the authorisation was dismissed "
                "or refused",
                program)});
        }
        if (output->exit_code != k_pkexec_no_agent) {
            return RootRun{.elevation = Elevation::pkexec, .output = std::move(*output)};
        }
    }
    if (sudo_needs_no_password()) {
        auto output = run(prefixed({"sudo", "-n", "--"}, argv), timeout, std::move(input));
        if (!output) {
            return std::unexpected(std::move(output.error()));
        }
        return RootRun{.elevation = Elevation::sudo, .output = std::move(*output)};
    }
    return std::unexpected(error::PermissionDenied{fmt::format(
        "{} needs administrator rights, and this account cannot get them here: pkexec is not "
        "installed or has no polkit agent to ask, and sudo needs a password or is not installed",
        program)});
}

error::Result<infra::ProcessOutput> run_as_root_output(
    std::vector<std::string> argv, std::chrono::milliseconds timeout,
    const std::vector<std::pair<std::string, std::string>>& environment,
    std::optional<std::string> input) {
    auto ran = run_as_root(std::move(argv), timeout, environment, std::move(input));
    if (!ran) {
        return std::unexpected(std::move(ran.error()));
    }
    return std::move(ran->output);
}

}  // namespace corlen::platform
