/*
 * Runs a program with root's rights by the first way open to this process: directly when it is
 * root already, else through pkexec, else through sudo if that needs no password. A program that
 * ran and failed is handed back as output, while a refusal of rights is a PermissionDenied error,
 * so callers can tell the two apart. On top of this, a subcommand of a given executable can be run
 * as root, its output reduced to one text: what follows its done mark, or the reason it failed.
 */
#include "platform/privileged.hpp"

#include <filesystem>
#include <ranges>

#include <fmt/format.h>
#include <pwd.h>
#include <unistd.h>

#include "infra/text.hpp"

namespace corlen::platform {
namespace {

// pkexec's own exit statuses: the agent's dialog dismissed or the action refused, and no agent
// (or another failure) before the program ran.
constexpr int k_pkexec_not_authorised = 126;
constexpr int k_pkexec_no_agent = 127;

// sudo's own check costs nothing: it asks for no password and runs nothing of ours.
constexpr std::chrono::seconds k_sudo_check_timeout{30};

// Takes no environment: for pkexec and sudo the variables travel inside `argv`, while the root
// branch of `run_as_root` builds its own command with them.
error::Result<infra::ProcessOutput> run(std::vector<std::string> argv,
                                        std::chrono::milliseconds timeout,
                                        std::optional<std::string> input = std::nullopt) {
    return infra::run_process(
        infra::Command{.argv = std::move(argv), .stdin_data = std::move(input)}, timeout);
}

// `program` on PATH, else in the system's folders of administrator programs.
error::Result<std::string> find_root_program(const std::string& program) {
    auto found = infra::find_program(program);
    // A name with a slash is a path the caller chose, so it is not searched for in other folders.
    if (found || program.find('/') != std::string::npos) {
        return found;
    }
    // An ordinary account's PATH often lacks these folders, although the program will run as root,
    // for whom they are usual.
    for (const std::string_view dir : {"/usr/local/sbin", "/usr/sbin", "/sbin"}) {
        const std::string candidate = std::string(dir) + "/" + program;
        if (::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    // Still the error of the search on PATH, as the fallback has none of its own.
    return found;
}

// `-n` makes sudo fail where it would otherwise prompt. A check that cannot start or runs out of
// time counts as no, so the caller never waits at a hidden password prompt.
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
    // `front()` below needs at least one element.
    if (argv.empty()) {
        return std::unexpected(
            error::Io{std::make_error_code(std::errc::invalid_argument), "no program to run"});
    }
    // Copied before the element is replaced by a full path, so the messages name the program as
    // the caller did.
    const std::string program = argv.front();
    auto found = find_root_program(program);
    if (!found) {
        return std::unexpected(std::move(found.error()));
    }
    // sudo and pkexec may search a PATH of their own; a full path makes them run the very file
    // found here.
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
    // pkexec and sudo do not pass the caller's environment on whole, so `env` sets the variables
    // on the far side: NO_COLOR with 1 gives `/usr/bin/env NO_COLOR=1 <program> <arguments>`. Both
    // ways below use this same `argv`.
    if (!environment.empty()) {
        std::vector<std::string> with_environment = {"/usr/bin/env"};
        for (const auto& [name, value] : environment) {
            with_environment.push_back(name + "=" + value);
        }
        argv = prefixed(std::move(with_environment), argv);
    }
    if (infra::find_program("pkexec")) {
        // `argv` and `input` are copied here and not moved, because the sudo attempt below may
        // still need them.
        auto output = run(prefixed({"pkexec"}, argv), timeout, input);
        if (!output) {
            return std::unexpected(std::move(output.error()));
        }
        // A refusal ends the attempt: going on to sudo would override the answer the person just
        // gave.
        if (output->exit_code == k_pkexec_not_authorised) {
            return std::unexpected(error::PermissionDenied{fmt::format(
                "administrator rights for {} were not granted: the authorisation was dismissed "
                "or refused",
                program)});
        }
        // The missing-agent status alone falls through to sudo; other results, failures included,
        // go back to the caller.
        if (output->exit_code != k_pkexec_no_agent) {
            return RootRun{.elevation = Elevation::pkexec, .output = std::move(*output)};
        }
    }
    if (sudo_needs_no_password()) {
        // `--` ends sudo's own options, so nothing after it is read as one.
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

// Names the effective user, so under sudo it answers root and not the person who called it.
std::string this_account() {
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    // The call also returns 0 when the user has no entry, leaving `found` null, so both are
    // tested; the number, such as "1000", then stands in. `pw_name` points into `buffer` and is
    // copied into the returned string before that goes.
    if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
        found != nullptr) {
        return found->pw_name;
    }
    return std::to_string(::geteuid());
}

std::string program_to_type(const std::filesystem::path& executable) {
    std::error_code ignored;
    // The short name is given only if PATH leads to the same file, links followed. Another program
    // of that name, or a failed comparison, gives the full path, so what the person types runs
    // this executable.
    if (const auto found = infra::find_program("tavo-corlen");
        found && std::filesystem::equivalent(*found, executable, ignored)) {
        return "tavo-corlen";
    }
    return executable.string();
}

std::string subcommand_failure_reason(const infra::ProcessOutput& output) {
    // After a signal the last line written need not tell why the program ended, so the output is
    // not searched and the signal is reported.
    if (output.signal == 0) {
        // The failure is the last thing the subcommand writes before it ends, after the log lines
        // of its work: from its error label on, else its last line that says something.
        const std::string err = infra::decode_utf8_lossy(output.err);
        const auto lines = infra::split_lines(err);
        std::string last;
        // Read from the end, for the lines `working`, `<label> no space`, `hint`: `hint` is kept
        // in `last`, then the labelled line wins and its text is taken from there to the end of
        // the output. Without a label `hint` would be the answer.
        for (const std::string_view line : std::views::reverse(lines)) {
            std::string reason = infra::reason_from_output(line);
            if (reason.starts_with(k_error_label)) {
                // The lines are views into `err`, which makes this subtraction valid; `err` must
                // stay alive and unchanged while they are used.
                const std::size_t from = static_cast<std::size_t>(line.data() - err.data());
                reason = infra::reason_from_output(err.substr(from));
                reason =
                    std::string(infra::trim(std::string_view(reason).substr(k_error_label.size())));
                if (!reason.empty()) {
                    return reason;
                }
            } else if (last.empty()) {
                last = std::move(reason);
            }
        }
        if (!last.empty()) {
            return last;
        }
    }
    // Only the exit code and signal are passed on, which keeps the captured output out of this
    // text.
    return infra::ProcessOutput{.exit_code = output.exit_code, .signal = output.signal}
        .error_text();
}

std::expected<std::string, SubcommandFailure> run_subcommand_as_root(
    const std::filesystem::path& executable, std::vector<std::string> arguments,
    std::chrono::milliseconds timeout) {
    arguments.insert(arguments.begin(), executable.string());
    // Colour codes ahead of a mark or label would defeat the `starts_with` tests made on the
    // output, so the subcommand is asked for plain text.
    const auto ran = run_as_root(std::move(arguments), timeout, {{"NO_COLOR", "1"}});
    if (!ran) {
        // Kept as a kind of its own without a reason, so the caller can word the advice about
        // rights itself.
        if (ran.error().get_if<error::PermissionDenied>() != nullptr) {
            return std::unexpected(SubcommandFailure{.kind = SubcommandFailure::Kind::no_rights});
        }
        return std::unexpected(SubcommandFailure{.kind = SubcommandFailure::Kind::not_run,
                                                 .reason = error::reason_text(ran.error())});
    }
    if (!ran->output.success()) {
        return std::unexpected(SubcommandFailure{.kind = SubcommandFailure::Kind::failed,
                                                 .reason = subcommand_failure_reason(ran->output)});
    }
    const std::string out = infra::decode_utf8_lossy(ran->output.out);
    const auto lines = infra::split_lines(out);
    // Searching backwards makes the last done mark count when the subcommand printed several.
    for (const std::string_view line : std::views::reverse(lines)) {
        const std::string_view text = infra::trim(line);
        if (text.starts_with(k_done_mark)) {
            return std::string(infra::trim(text.substr(k_done_mark.size())));
        }
    }
    // Success without a done mark is still success, with nothing to tell.
    return std::string();
}

}  // namespace corlen::platform
