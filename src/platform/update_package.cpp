/*
 * Installs an update package with the platform's own tool, then works out what became of the
 * running service. On Linux a successful apt run is only half the result: the service's state
 * afterwards decides whether the outcome is returned at once or waits for the daemon to answer
 * with the new version. On macOS opening the package is the whole job.
 */
#include "platform/update_package.hpp"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "infra/text.hpp"
#include "platform/daemon_status.hpp"
#include "platform/privileged.hpp"
#include "platform/support.hpp"
#include "platform/system_service.hpp"

namespace corlen::platform {
namespace {

// Enough for a few unmet dependencies and apt's error line.
constexpr std::size_t k_reason_max_bytes = 1000;

error::AppError failed(std::string text) {
    return error::Internal{std::move(text)};
}

#if defined(__APPLE__)

error::Result<UpdateOutcome> install(const std::filesystem::path& package,
                                     std::string_view /*version*/,
                                     std::chrono::milliseconds /*answer_wait*/) {
    // Success means only that `open` ended well, so the outcome is `opened`; the version and the
    // wait have no use here.
    const auto output = run_program("open", {package.string()}, k_package_install_timeout);
    if (!output) {
        return std::unexpected(failed("open failed: " + system_error_text(output.error())));
    }
    if (!output->success()) {
        return std::unexpected(failed("open failed: " + output->error_text()));
    }
    return UpdateOutcome{.installed = UpdateInstalled::opened};
}

#else

// The absolute path holds that '/' even when the caller passes a bare `tool.deb`, and the `--`
// before it ends apt-get's options.
error::Result<void> run_apt(const std::filesystem::path& package) {
    // apt takes an argument as a package file only when it holds a '/'.
    const auto run =
        run_as_root({"apt-get", "install", "-y", "--no-remove", "--",
                     std::filesystem::absolute(package).string()},
                    k_package_install_timeout, {{"DEBIAN_FRONTEND", "noninteractive"}});
    if (!run) {
        // Passed on unchanged, so the caller can still tell a refused permission from a failed
        // installation.
        if (run.error().is<error::PermissionDenied>()) {
            return std::unexpected(run.error());
        }
        return std::unexpected(failed("apt-get failed: " + system_error_text(run.error())));
    }
    if (!run->output.success()) {
        return std::unexpected(
            failed("apt-get install failed: " + apt_failure_reason(run->output)));
    }
    return {};
}

error::Result<UpdateOutcome> install(const std::filesystem::path& package, std::string_view version,
                                     std::chrono::milliseconds answer_wait) {
    if (auto installed = run_apt(package); !installed) {
        return std::unexpected(std::move(installed.error()));
    }
    // The package's postinst has restarted the service where the administrator lets it run; only
    // the daemon's own answer tells which program runs now. A service whose state cannot be read
    // may still be there: it is asked.
    const auto service = system_service_status();
    if (service && !service->installed) {
        return UpdateOutcome{.installed = UpdateInstalled::no_service};
    }
    // Tested before the stopped case, since a masked service that is also disabled and not running
    // would otherwise be reported as `service_stopped`.
    if (service && service->masked) {
        UpdateOutcome outcome{.installed = UpdateInstalled::service_masked};
        if (service->running) {
            outcome.running_pid = service->pid;
            outcome.running_version = answering_daemon_version();
        }
        return outcome;
    }
    // Both must be false: an enabled service that is down, or a disabled one that runs, still has
    // to answer with the new version.
    if (service && !service->enabled && !service->running) {
        return UpdateOutcome{.installed = UpdateInstalled::service_stopped};
    }
    if (auto answered = expect_daemon_version(version, answer_wait); !answered) {
        return std::unexpected(failed("Update installed, but " + answered.error()));
    }
    return UpdateOutcome{.installed = UpdateInstalled::restarted};
}

#endif

}  // namespace

// Collects the indented lines after the "unmet dependencies" heading until one is not indented or
// is blank once cleaned. The indent is tested on the raw `line`, the heading on the cleaned
// `text`. A heading followed by " a : Depends: b", with "E: broken" on standard error, gives both
// reasons in that order, joined by "; ".
std::string apt_failure_reason(const infra::ProcessOutput& output) {
    std::vector<std::string> parts;
    bool in_unmet = false;
    // Kept here: the lines point into it.
    const std::string printed = infra::decode_utf8_lossy(output.out);
    for (const std::string_view line : infra::split_lines(printed)) {
        std::string text = infra::reason_from_output(line);
        if (text.starts_with("The following packages have unmet dependencies")) {
            in_unmet = true;
        } else if (in_unmet && line.starts_with(' ') && !text.empty()) {
            parts.push_back(std::move(text));
        } else {
            in_unmet = false;
        }
    }
    // `error_text` stands in only when neither stream gave a reason, so the result does not repeat
    // dependencies already found.
    if (std::string said = infra::reason_from_output(output.err); !said.empty() || parts.empty()) {
        parts.push_back(said.empty() ? output.error_text() : std::move(said));
    }
    const std::string reason = fmt::format("{}", fmt::join(parts, "; "));
    return infra::shorten_middle(reason, k_reason_max_bytes);
}

error::Result<UpdateOutcome> install_update_package(const std::filesystem::path& package,
                                                    std::string_view version,
                                                    std::chrono::milliseconds answer_wait) {
    return install(package, version, answer_wait);
}

}  // namespace corlen::platform
