#include "platform/linux/systemd.hpp"

#include <filesystem>
#include <initializer_list>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "config/paths.hpp"
#include "infra/files.hpp"
#include "infra/logging.hpp"
#include "infra/process.hpp"
#include "infra/text.hpp"
#include "platform/linux/config_group.hpp"
#include "platform/support.hpp"

namespace corlen::platform::linux {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view k_target = "tavo_corlen::platform";

// Debian's policy layer's answer that forbids the action (invoke-rc.d and deb-systemd-invoke).
constexpr int k_policy_forbidden = 101;

// How the daemon's line about a start it refused begins.
constexpr std::string_view k_refusal = "Cannot start: ";

error::Result<infra::ProcessOutput> run_systemctl(std::vector<std::string> arguments) {
    return run_program("systemctl", std::move(arguments), k_systemctl_timeout);
}

// Runs `systemctl <verb> <arguments>`; fails with "systemctl <verb> failed: <reason>".
ServiceResult<void> systemctl(std::string_view verb, std::vector<std::string> arguments = {}) {
    arguments.insert(arguments.begin(), std::string(verb));
    const auto output = run_systemctl(std::move(arguments));
    if (!output) {
        return std::unexpected(
            fmt::format("systemctl {} failed: {}", verb, system_error_text(output.error())));
    }
    if (!output->success()) {
        return std::unexpected(fmt::format("systemctl {} failed: {}", verb, output->error_text()));
    }
    return {};
}

// A path as one word of ExecStart=: quoted, since a blank would end the word, with the escape,
// specifier and variable characters doubled or escaped.
std::string unit_quoted(std::string_view path) {
    std::string out = "\"";
    for (const char c : path) {
        if (c == '\\' || c == '"') {
            out += '\\';
        } else if (c == '%' || c == '$') {
            out += c;
        }
        out += c;
    }
    return out + "\"";
}

std::string show_value(std::string_view answer, std::string_view key) {
    for (const std::string_view line : infra::split_lines(answer)) {
        if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == '=') {
            return std::string(line.substr(key.size() + 1));
        }
    }
    return {};
}

}  // namespace

std::string systemd_unit(std::string_view executable_path) {
    const std::string log_dir(k_service_log_dir);
    return fmt::format(
        "[Unit]\n"
        "Description=Tavo Corlen control center daemon\n"
        "Wants=network-online.target\n"
        "After=network-online.target docker.service\n"
        "\n"
        "[Service]\n"
        "Type=simple\n"
        "ExecStart={} daemon\n"
        "WorkingDirectory=-{}\n"
        "Restart=on-failure\n"
        "RestartSec=5\n"
        // A configuration the daemon refuses stays refused until it is mended: no restart loop.
        "RestartPreventExitStatus=78\n"
        "StandardOutput=append:{}/tavo-corlen.log\n"
        "StandardError=append:{}\n"
        "\n"
        "[Install]\n"
        "WantedBy=multi-user.target\n",
        unit_quoted(infra::decode_utf8_lossy(executable_path)), config::config_dir().string(),
        log_dir, k_service_error_file);
}

std::string_view legacy_unit() {
    return "[Unit]\n"
           "Description=Tavo Corlen control center daemon\n"
           "Wants=network-online.target\n"
           "After=network-online.target docker.service\n"
           "\n"
           "[Service]\n"
           "Type=simple\n"
           "ExecStart=\"/usr/local/lib/tavo-corlen/tavo-corlen\" daemon\n"
           "WorkingDirectory=-/usr/local/etc/tavo-corlen\n"
           "Restart=on-failure\n"
           "RestartSec=5\n"
           "StandardOutput=append:/usr/local/var/log/tavo-corlen/tavo-corlen.log\n"
           "StandardError=append:/usr/local/var/log/tavo-corlen/tavo-corlen.err\n"
           "\n"
           "[Install]\n"
           "WantedBy=multi-user.target\n";
}

namespace {

bool exists(std::string_view path) {
    std::error_code ignored;
    return fs::exists(fs::path(path), ignored);
}

// What lies at `k_legacy_unit_path`.
enum class LegacyUnit {
    none,            // nothing, or a link (a mask): not a unit of ours
    ours,            // exactly what earlier versions wrote
    administrators,  // a file of other content: the administrator's
};

LegacyUnit legacy_unit_state() {
    struct stat info {};
    const std::string path(k_legacy_unit_path);
    if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
        return LegacyUnit::none;
    }
    const auto text = infra::read_file(path);
    return text && *text == legacy_unit() ? LegacyUnit::ours : LegacyUnit::administrators;
}

// Whether the program installed a service here: its unit, its program's copy, or the unit of
// earlier versions. An administrator's own unit left after an uninstall is none of these.
bool service_installed() {
    return exists(k_unit_path) || exists(k_service_executable) ||
           legacy_unit_state() == LegacyUnit::ours;
}

void warn_of_administrators_unit() {
    infra::log::warn(k_target,
                     "Kept {}, the administrator's own unit: it overrides {}, which this version "
                     "writes. To keep only some changes, move them into a drop-in (systemctl "
                     "edit {}) and remove it.",
                     k_legacy_unit_path, k_unit_path, k_unit_name);
}

// `systemctl show`'s answer for the unit's `properties` (comma-separated); fails with "systemctl
// show failed: <reason>".
ServiceResult<std::string> unit_properties(std::string_view properties) {
    const auto output =
        run_systemctl({"show", std::string(k_unit_name), fmt::format("--property={}", properties)});
    if (!output) {
        return std::unexpected(
            fmt::format("systemctl show failed: {}", system_error_text(output.error())));
    }
    if (!output->success()) {
        return std::unexpected(fmt::format("systemctl show failed: {}", output->error_text()));
    }
    return infra::decode_utf8_lossy(output->out);
}

// Whether the unit is enabled, as `systemctl is-enabled` tells, which reads the unit's links and
// needs no running systemd. It answers "disabled" and others with a failing status, so only an
// answer with no word at all is a failure: "systemctl is-enabled failed: <reason>".
ServiceResult<bool> unit_enabled() {
    const auto output = run_systemctl({"is-enabled", std::string(k_unit_name)});
    if (!output) {
        return std::unexpected(
            fmt::format("systemctl is-enabled failed: {}", system_error_text(output.error())));
    }
    const std::string answer(infra::trim(infra::decode_utf8_lossy(output->out)));
    if (answer.empty()) {
        return std::unexpected(
            fmt::format("systemctl is-enabled failed: {}", output->error_text()));
    }
    return answer.starts_with("enabled");
}

// Takes the unit of earlier versions out of /etc/systemd/system, where it would hide the
// administrator's overrides and block a mask. Its links point at it, so it is disabled while it
// is still there. On success: whether it was enabled, for the new unit to be enabled in its
// place. Another file there is the administrator's: kept, with a warning.
ServiceResult<bool> move_legacy_unit() {
    const LegacyUnit state = legacy_unit_state();
    if (state == LegacyUnit::administrators) {
        warn_of_administrators_unit();
    }
    if (state != LegacyUnit::ours) {
        return false;
    }
    const auto enabled = unit_enabled();
    if (!enabled) {
        return std::unexpected(enabled.error());
    }
    if (auto disabled = systemctl("disable", {std::string(k_unit_name)}); !disabled) {
        return std::unexpected(disabled.error());
    }
    std::error_code error;
    fs::remove(fs::path(k_legacy_unit_path), error);
    if (error) {
        return std::unexpected(
            fmt::format("Failed to remove unit file {}: {}", k_legacy_unit_path, error.message()));
    }
    return *enabled;
}

bool systemd_running() {
    return exists(k_systemd_running_marker);
}

enum class Reload { yes, no };

// The unit for the program's copy in its place, the unit of earlier versions moved, then
// `systemctl daemon-reload` unless `reload` says no. On success: whether that earlier unit was
// enabled.
ServiceResult<bool> write_unit(Reload reload) {
    static_assert(k_unit_path.starts_with("/usr/local/lib/systemd/system/"));
    const fs::path unit(k_unit_path);
    const auto folder = infra::make_real_directories("/usr/local/lib", "systemd/system");
    const auto written = folder ? infra::write_file_atomic(*folder, unit.filename().string(),
                                                           systemd_unit(k_service_executable),
                                                           infra::FileAccess::world_readable)
                                : error::Result<void>(std::unexpected(folder.error()));
    if (!written) {
        return std::unexpected(fmt::format("Failed to write unit file (run as root?): {}",
                                           system_error_text(written.error())));
    }
    const auto moved = move_legacy_unit();
    if (!moved) {
        return std::unexpected(moved.error());
    }
    if (reload == Reload::no) {
        return *moved;
    }
    if (auto reloaded = systemctl("daemon-reload"); !reloaded) {
        return std::unexpected(reloaded.error());
    }
    return *moved;
}

ServiceResult<void> unit_verb(std::string_view verb) {
    return systemctl(verb, {std::string(k_unit_name)});
}

// Whether Debian's policy layer forbids restarting the service here. A helper that cannot be run
// or answers anything else lets it run, as deb-systemd-invoke does.
bool policy_forbids_restart() {
    const std::string helper(k_policy_helper);
    if (::access(helper.c_str(), X_OK) != 0) {
        return false;
    }
    const auto answer = infra::run_process(
        infra::Command{.argv = {helper, std::string(k_unit_name), "restart"}}, k_systemctl_timeout);
    return answer && answer->exit_code == k_policy_forbidden;
}

// After an upgrade: restarts the service only where deb-systemd-invoke would, so a service the
// administrator stopped and disabled, or masked, stays as it was.
ServiceResult<ServiceRefresh> restart_where_allowed() {
    if (policy_forbids_restart()) {
        return ServiceRefresh::forbidden;
    }
    const auto answer = unit_properties("UnitFileState,ActiveState");
    if (!answer) {
        return std::unexpected(answer.error());
    }
    const std::string state = show_value(*answer, "UnitFileState");
    const std::string activity = show_value(*answer, "ActiveState");
    if (state.starts_with("masked")) {
        return ServiceRefresh::masked;
    }
    if (!state.starts_with("enabled") && activity != "active" && activity != "activating" &&
        activity != "reloading") {
        return ServiceRefresh::not_running;
    }
    if (auto restarted = unit_verb("restart"); !restarted) {
        return std::unexpected(restarted.error());
    }
    return ServiceRefresh::restarted;
}

}  // namespace

ServiceResult<std::string> systemd_install() {
    if (auto prepared = install_service_files(); !prepared) {
        return std::unexpected(prepared.error());
    }
    const auto account = installing_account();
    if (auto shared = share_config_dir(account); !shared) {
        return std::unexpected(shared.error());
    }
    if (auto written = write_unit(Reload::yes); !written) {
        return std::unexpected(written.error());
    }
    // restart rather than start: a daemon already running would keep the old program.
    for (const std::string_view verb : {"enable", "restart"}) {
        if (auto done = unit_verb(verb); !done) {
            return std::unexpected(done.error());
        }
    }
    return fmt::format("Service {} installed at {} and started.", k_unit_name, k_unit_path);
}

ServiceResult<ServiceRefresh> systemd_refresh() {
    if (!service_installed()) {
        return ServiceRefresh::not_installed;
    }
    if (auto prepared = install_service_files(); !prepared) {
        return std::unexpected(prepared.error());
    }
    // As Debian's own maintainer scripts: without a running systemd there is nothing to reload
    // or restart, and nothing failed.
    const bool running = systemd_running();
    const auto was_enabled = write_unit(running ? Reload::yes : Reload::no);
    if (!was_enabled) {
        return std::unexpected(was_enabled.error());
    }
    if (*was_enabled) {
        if (auto enabled = unit_verb("enable"); !enabled) {
            return std::unexpected(enabled.error());
        }
    }
    if (!running) {
        return ServiceRefresh::offline;
    }
    return restart_where_allowed();
}

ServiceResult<std::string> systemd_uninstall() {
    if (!service_installed()) {
        return std::string("No system service is installed; nothing to uninstall.");
    }
    // A service that is not running or not known is no reason to keep its files.
    [[maybe_unused]] const auto stopped =
        run_systemctl({"disable", "--now", std::string(k_unit_name)});
    std::vector<std::string_view> units = {k_unit_path};
    if (legacy_unit_state() == LegacyUnit::ours) {
        units.push_back(k_legacy_unit_path);
    }
    for (const std::string_view unit : units) {
        std::error_code error;
        fs::remove(fs::path(unit), error);
        if (error) {
            return std::unexpected(
                fmt::format("Failed to remove unit file {}: {}", unit, error.message()));
        }
    }
    [[maybe_unused]] const auto reloaded = run_systemctl({"daemon-reload"});
    if (auto removed = remove_service_executable(); !removed) {
        return std::unexpected(fmt::format("Failed to remove executable {}: {}",
                                           k_service_executable, removed.error().message()));
    }
    return fmt::format("Service {} uninstalled.", k_unit_name);
}

std::string systemd_started_text() {
    return fmt::format("{} started.", k_unit_name);
}

std::string systemd_stopped_text() {
    return fmt::format("{} stopped.", k_unit_name);
}

ServiceResult<std::string> systemd_start() {
    if (auto done = unit_verb("start"); !done) {
        return std::unexpected(done.error());
    }
    return systemd_started_text();
}

ServiceResult<std::string> systemd_stop() {
    if (auto done = unit_verb("stop"); !done) {
        return std::unexpected(done.error());
    }
    return systemd_stopped_text();
}

SystemServiceStatus status_from_show(std::string_view answer) {
    std::optional<std::uint32_t> pid = parse_u32(show_value(answer, "MainPID"));
    if (pid == 0U) {
        pid.reset();
    }
    const std::string load = show_value(answer, "LoadState");
    if (load == "masked") {
        // A mask stops nothing: the daemon started before it runs on, and is reported.
        return SystemServiceStatus{
            .installed = true,
            .running = pid.has_value(),
            .pid = pid,
            .detail = fmt::format(
                "Masked: systemd will not start it (systemctl unmask {} lifts the mask).{}\n{}",
                k_unit_name, pid ? " The daemon it started before still runs." : "",
                infra::trim(answer)),
            .masked = true};
    }
    if (load != "loaded") {
        return SystemServiceStatus{.installed = true, .detail = "Installed but not loaded."};
    }
    return SystemServiceStatus{
        .installed = true,
        .running = pid.has_value(),
        .enabled = show_value(answer, "UnitFileState").starts_with("enabled"),
        .pid = pid,
        .detail = std::string(infra::trim(answer))};
}

std::function<std::optional<std::string>()> watch_start_refusals() {
    // The newest part is enough: a refusal is one line among the last ones written.
    constexpr std::size_t k_read_bytes = 64 * 1024;
    const std::string path(k_service_error_file);
    struct stat info {};
    const auto since =
        ::stat(path.c_str(), &info) == 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
    return [path, since]() -> std::optional<std::string> {
        const auto tail = infra::read_text_file_tail(path, k_read_bytes);
        if (!tail || tail->size <= since) {
            return std::nullopt;
        }
        // Only what was written since the watch began: the file's end less what it grew by.
        const std::uint64_t grown = tail->size - since;
        std::string_view text = tail->text;
        if (text.size() > grown) {
            text.remove_prefix(text.size() - grown);
        }
        const auto lines = infra::split_lines(text);
        for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
            if (line->starts_with(k_refusal)) {
                // Cleaned and cut as every reason taken from a program's output.
                return infra::reason_from_output(line->substr(k_refusal.size()));
            }
        }
        return std::nullopt;
    };
}

ServiceResult<SystemServiceStatus> systemd_status() {
    if (!service_installed()) {
        return SystemServiceStatus{.detail = "Service not installed."};
    }
    const auto output =
        run_systemctl({"show", std::string(k_unit_name),
                       "--property=LoadState,ActiveState,SubState,MainPID,UnitFileState"});
    if (!output) {
        return std::unexpected(
            fmt::format("systemctl show failed: {}", system_error_text(output.error())));
    }
    if (!output->success()) {
        return std::unexpected(fmt::format("systemctl show failed: {}", output->error_text()));
    }
    return status_from_show(infra::decode_utf8_lossy(output->out));
}

}  // namespace corlen::platform::linux
