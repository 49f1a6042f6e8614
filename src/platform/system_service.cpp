/*
 * Forwards each service operation to the manager chosen at build time, and adds the steps that sit
 * above it: waiting until the daemon answers with this program's version, and wording each outcome
 * of a refresh. Both preprocessor branches define the same private helpers and `k_service_name`,
 * and the shared code at the end is written against those, so a helper added to one branch is
 * needed in the other. A watch for refused starts has to be set up before the service is touched,
 * because it is consulted only afterwards, while the answer is awaited.
 */
#include "platform/system_service.hpp"

#include <fmt/format.h>

#include "config/version.hpp"
#include "platform/daemon_status.hpp"

#if defined(__APPLE__)
#include "platform/macos/launchd.hpp"
#else
#include "platform/linux/systemd.hpp"
#endif

namespace corlen::platform {

#if defined(__APPLE__)

std::string_view service_platform_name() {
    return "macOS (launchd)";
}
// The wait is unused: this build returns launchd's result as it is, without asking for the
// daemon's version here.
ServiceResult<std::string> install_system_service(std::chrono::milliseconds /*answer_wait*/) {
    return macos::launchd_install();
}
ServiceResult<std::string> uninstall_system_service() {
    return macos::launchd_uninstall();
}
ServiceResult<std::string> start_system_service() {
    return macos::launchd_start();
}
ServiceResult<std::string> stop_system_service() {
    return macos::launchd_stop();
}
ServiceResult<SystemServiceStatus> system_service_status() {
    return macos::launchd_status();
}
void restrict_service_output() {}
namespace {
ServiceResult<ServiceRefresh> refresh_service_files() {
    return macos::launchd_refresh();
}
// A default value: this build supplies no watch for refused starts, and likewise no owner check
// below.
StartRefusal watch_start_refusals() {
    return {};
}
AnswerOwner answer_owner() {
    return {};
}
constexpr std::string_view k_service_name = "com.tavo.corlen";
}  // namespace

#else

std::string_view service_platform_name() {
    return "Linux (systemd)";
}
namespace {
// Declared ahead because the installation below uses it before its definition; both unnamed
// namespaces are the same one within this source.
AnswerOwner answer_owner();
}  // namespace

ServiceResult<std::string> install_system_service(std::chrono::milliseconds answer_wait) {
    // The daemon's own reason for a refused start is what it writes from now on.
    const auto refusal = linux::watch_start_refusals();
    auto installed = linux::systemd_install_service();
    if (!installed) {
        return std::unexpected(std::move(installed.error()));
    }
    // With no daemon started, waiting for its answer would only run into the time limit, so the
    // manager's text is returned as a success.
    if (!installed->started) {
        return std::move(installed->text);
    }
    if (auto answered =
            expect_daemon_version(config::k_version, answer_wait, refusal, answer_owner());
        !answered) {
        // The service stays installed; the failure concerns only the daemon's answer.
        return std::unexpected(
            fmt::format("Service {} installed, but {}", linux::k_unit_name, answered.error()));
    }
    return std::move(installed->text);
}
ServiceResult<std::string> uninstall_system_service() {
    return linux::systemd_uninstall();
}
ServiceResult<std::string> start_system_service() {
    return linux::systemd_start();
}
ServiceResult<std::string> stop_system_service() {
    return linux::systemd_stop();
}
ServiceResult<SystemServiceStatus> system_service_status() {
    return linux::systemd_status();
}
void restrict_service_output() {
    // The `linux::` prefix matters: without it the function would call itself.
    linux::restrict_service_output();
}
namespace {
ServiceResult<ServiceRefresh> refresh_service_files() {
    return linux::systemd_refresh();
}
StartRefusal watch_start_refusals() {
    return linux::watch_start_refusals();
}
// Another daemon on the port (started by hand, or an older one) is not the service.
AnswerOwner answer_owner() {
    return [](std::uint16_t port) { return linux::service_listens_on(port); };
}
constexpr std::string_view k_service_name = linux::k_unit_name;
}  // namespace

#endif

namespace {

// A masked service may still run the daemon it started before the mask: what runs is said.
std::string masked_text() {
    std::string text = fmt::format("Service {} is masked: not restarted.", k_service_name);
    const auto status = system_service_status();
    // When the status cannot be read, or no process id is known, the first sentence stands alone;
    // the check on `pid` also guards its use below.
    if (status && status->running && status->pid) {
        const auto version = answering_daemon_version();
        // A mask made with `--runtime` is lifted only with the same option, so the command then
        // reads "systemctl unmask --runtime tavo-corlen.service && systemctl restart
        // tavo-corlen.service".
        text += fmt::format(
            " It still runs {} (PID {}); to run this version: systemctl unmask {}{} && "
            "systemctl restart {}",
            version ? "version " + *version : std::string("its earlier program"), *status->pid,
            status->mask_runtime ? "--runtime " : "", k_service_name, k_service_name);
    }
    return text;
}

}  // namespace

ServiceResult<std::string> refresh_system_service(std::chrono::milliseconds answer_wait) {
    const auto refusal = watch_start_refusals();
    const auto refreshed = refresh_service_files();
    if (!refreshed) {
        return std::unexpected(refreshed.error());
    }
    // Every outcome but `restarted` returns its text as a success at once: no daemon was
    // restarted, so none can be expected to answer with the new version.
    switch (*refreshed) {
        case ServiceRefresh::not_installed:
            return "No system service is installed; install one with: tavo-corlen service "
                   "install";
        case ServiceRefresh::not_running:
            return fmt::format("Service {} is disabled and stopped: not started.", k_service_name);
        case ServiceRefresh::masked:
            return masked_text();
        case ServiceRefresh::forbidden:
            return fmt::format(
                "Service {} not restarted: /usr/sbin/policy-rc.d forbids starting services "
                "here; restart it with: systemctl restart {}",
                k_service_name, k_service_name);
        case ServiceRefresh::offline:
            return fmt::format(
                "Service {} written; systemd is not running here (an image or a chroot), so it "
                "was neither reloaded nor restarted.",
                k_service_name);
        case ServiceRefresh::restarted:
            break;
    }
    // Waits at most `answer_wait`, 60 seconds by default, and compares with the version built into
    // this program, which is the one just copied.
    if (auto answered =
            expect_daemon_version(config::k_version, answer_wait, refusal, answer_owner());
        !answered) {
        // The files are already written and the restart has happened by now; nothing is rolled
        // back.
        return std::unexpected("Restarted, but " + answered.error());
    }
    return fmt::format("Service restarted on version {}.", config::k_version);
}

}  // namespace corlen::platform
