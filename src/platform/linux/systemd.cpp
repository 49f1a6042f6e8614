#include "platform/linux/systemd.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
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

// How a run of `systemctl <verb>` ended: fails with "systemctl <verb> failed: <reason>".
ServiceResult<void> ended_well(std::string_view verb,
                               const error::Result<infra::ProcessOutput>& output) {
    if (!output) {
        return std::unexpected(
            fmt::format("systemctl {} failed: {}", verb, system_error_text(output.error())));
    }
    if (!output->success()) {
        return std::unexpected(fmt::format("systemctl {} failed: {}", verb, output->error_text()));
    }
    return {};
}

// Runs `systemctl <verb> <arguments>`; fails as `ended_well`.
ServiceResult<void> systemctl(std::string_view verb, std::vector<std::string> arguments = {}) {
    arguments.insert(arguments.begin(), std::string(verb));
    return ended_well(verb, run_systemctl(std::move(arguments)));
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

std::string systemd_unit(std::string_view executable_path, std::string_view log_dir) {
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
        "StandardError=append:{}/tavo-corlen.err\n"
        // The daemon runs Docker, apt, systemctl and nginx and writes its folders, so the file
        // system stays open; these it never needs. The clock's system calls are filtered rather
        // than ProtectClock=, whose device list would close every other device to apt's scripts;
        // set-group-ID creation stays allowed: the shared folders it makes are 02770.
        "ProtectKernelTunables=yes\n"
        "ProtectKernelModules=yes\n"
        "ProtectKernelLogs=yes\n"
        "ProtectHostname=yes\n"
        "RestrictRealtime=yes\n"
        "LockPersonality=yes\n"
        "SystemCallArchitectures=native\n"
        "SystemCallFilter=~@clock @cpu-emulation @module @obsolete @raw-io @swap\n"
        "\n"
        "[Install]\n"
        "WantedBy=multi-user.target\n",
        unit_quoted(infra::decode_utf8_lossy(executable_path)), config::config_dir().string(),
        log_dir, log_dir);
}

std::string ServiceLayout::error_file() const {
    return fmt::format("{}/tavo-corlen.err", log_dir);
}

const ServiceLayout& service_layout() {
    const auto executable = infra::running_executable();
    std::error_code ignored;
    const bool package = executable && *executable == fs::path(k_package_executable) &&
                         fs::is_regular_file(fs::path(k_package_unit_path), ignored);
    return package ? k_package_layout : k_local_layout;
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

// Whether the program installed a service here: the local form's unit or program copy, the unit
// of earlier versions, or the package's note of an installation. An administrator's own unit
// left after an uninstall is none of these.
bool service_installed() {
    return exists(k_unit_path) || exists(k_service_executable) ||
           exists(k_package_service_marker) || legacy_unit_state() == LegacyUnit::ours;
}

void warn_of_administrators_unit(std::string_view unit_path) {
    infra::log::warn(k_target,
                     "Kept {}, the administrator's own unit: it overrides {}, which this version "
                     "runs. To keep only some changes, move them into a drop-in (systemctl "
                     "edit {}) and remove it.",
                     k_legacy_unit_path, unit_path, k_unit_name);
}

// `systemctl show`'s answer for the unit's `properties` (comma-separated); fails with "systemctl
// show failed: <reason>".
ServiceResult<std::string> unit_properties(std::string_view properties) {
    const auto output =
        run_systemctl({"show", std::string(k_unit_name), fmt::format("--property={}", properties)});
    if (auto checked = ended_well("show", output); !checked) {
        return std::unexpected(checked.error());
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

// Takes a unit file of ours out of the way, disabled first while its links still point at it. On
// success: whether it was enabled, for the unit in its place to be enabled in turn.
ServiceResult<bool> retire_unit(std::string_view path) {
    const auto enabled = unit_enabled();
    if (!enabled) {
        return std::unexpected(enabled.error());
    }
    if (auto disabled = systemctl("disable", {std::string(k_unit_name)}); !disabled) {
        return std::unexpected(disabled.error());
    }
    std::error_code error;
    fs::remove(fs::path(path), error);
    if (error) {
        return std::unexpected(
            fmt::format("Failed to remove unit file {}: {}", path, error.message()));
    }
    return *enabled;
}

// Takes the unit of earlier versions out of /etc/systemd/system, where it would hide the
// administrator's overrides and block a mask. Another file there is the administrator's: kept,
// with a warning. On success: whether the unit moved was enabled.
ServiceResult<bool> move_legacy_unit(std::string_view unit_path) {
    const LegacyUnit state = legacy_unit_state();
    if (state == LegacyUnit::administrators) {
        warn_of_administrators_unit(unit_path);
    }
    if (state != LegacyUnit::ours) {
        return false;
    }
    return retire_unit(k_legacy_unit_path);
}

// Removes the folders the local form made for its unit once they hold nothing else.
void remove_empty_local_unit_folders() {
    for (const std::string_view folder :
         {std::string_view("/usr/local/lib/systemd/system"), std::string_view("/usr/local/lib/systemd")}) {
        ::rmdir(std::string(folder).c_str());
    }
}

// The package's service takes over from the local form's (its unit, which would hide the
// package's, and its program copy) and from the unit of earlier versions. On success: whether
// one of them was enabled.
ServiceResult<bool> take_over_local_service() {
    auto enabled = move_legacy_unit(k_package_unit_path);
    if (!enabled) {
        return enabled;
    }
    if (exists(k_unit_path)) {
        const auto local = retire_unit(k_unit_path);
        if (!local) {
            return local;
        }
        *enabled = *enabled || *local;
        remove_empty_local_unit_folders();
    }
    if (auto removed = remove_service_executable(); !removed) {
        return std::unexpected(fmt::format("Failed to remove executable {}: {}",
                                           k_service_executable, removed.error().message()));
    }
    return enabled;
}

ServiceResult<void> note_package_service() {
    const fs::path marker(k_package_service_marker);
    const auto folder = infra::make_real_directories(marker.parent_path().parent_path(),
                                                     marker.parent_path().filename());
    const auto written =
        folder ? infra::write_file_atomic(*folder, marker.filename().string(),
                                          fmt::format("{} was installed with `tavo-corlen service "
                                                      "install`.\n",
                                                      k_unit_name),
                                          infra::FileAccess::world_readable)
               : error::Result<void>(std::unexpected(folder.error()));
    if (!written) {
        return std::unexpected(fmt::format("Failed to write {}: {}", k_package_service_marker,
                                           system_error_text(written.error())));
    }
    return {};
}

void forget_package_service() {
    const fs::path marker(k_package_service_marker);
    std::error_code ignored;
    fs::remove(marker, ignored);
    ::rmdir(marker.parent_path().c_str());  // only when empty
}

// The local form's unit for the program's copy in its place, the unit of earlier versions
// moved. On success: whether that earlier unit was enabled.
ServiceResult<bool> write_local_unit() {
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
    return move_legacy_unit(k_unit_path);
}

// The service's files in place for `layout`, as an installation or a refresh leaves them. On
// success: whether a unit moved or taken over was enabled.
// The local form's program copy is made before: `install_service_files`.
ServiceResult<bool> place_service_files(const ServiceLayout& layout) {
    if (!layout.package) {
        return write_local_unit();
    }
    auto enabled = take_over_local_service();
    if (!enabled) {
        return enabled;
    }
    if (auto noted = note_package_service(); !noted) {
        return std::unexpected(noted.error());
    }
    return enabled;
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

// Whether the root is another than the first process's: a chroot. Where the first process's root
// cannot be looked at (another account's, or no /proc), nothing says so.
bool in_chroot() {
    struct stat root {};
    struct stat first {};
    return ::stat("/", &root) == 0 && ::stat("/proc/1/root", &first) == 0 &&
           (root.st_dev != first.st_dev || root.st_ino != first.st_ino);
}

}  // namespace

bool systemd_running() {
    return exists(k_systemd_running_marker) && !in_chroot();
}

ServiceResult<SystemdInstall> systemd_install_service() {
    const ServiceLayout& layout = service_layout();
    if (!layout.package) {
        if (auto prepared = install_service_files(); !prepared) {
            return std::unexpected(prepared.error());
        }
    }
    const auto account = installing_account();
    if (auto shared = share_config_dir(account); !shared) {
        return std::unexpected(shared.error());
    }
    if (auto placed = place_service_files(layout); !placed) {
        return std::unexpected(placed.error());
    }
    // In a chroot systemctl answers "Running in chroot, ignoring command" and succeeds; without
    // the marker its refusal to reload says that no systemd runs here (an image being built).
    bool running = !in_chroot();
    if (running) {
        const auto reloaded = run_systemctl({"daemon-reload"});
        if (reloaded && !reloaded->success() && !exists(k_systemd_running_marker)) {
            running = false;
        } else if (auto checked = ended_well("daemon-reload", reloaded); !checked) {
            return std::unexpected(checked.error());
        }
    }
    if (auto enabled = unit_verb("enable"); !enabled) {
        return std::unexpected(enabled.error());
    }
    if (!running) {
        return SystemdInstall{
            fmt::format("Service {} installed at {} and enabled; {}, so it was not started.",
                        k_unit_name, layout.unit_path, k_offline_note),
            false};
    }
    // restart rather than start: a daemon already running would keep the old program.
    if (auto restarted = unit_verb("restart"); !restarted) {
        return std::unexpected(restarted.error());
    }
    return SystemdInstall{
        fmt::format("Service {} installed at {} and started.", k_unit_name, layout.unit_path),
        true};
}

ServiceResult<std::string> systemd_install() {
    auto installed = systemd_install_service();
    if (!installed) {
        return std::unexpected(std::move(installed.error()));
    }
    return std::move(installed->text);
}

ServiceResult<ServiceRefresh> systemd_refresh() {
    if (!service_installed()) {
        return ServiceRefresh::not_installed;
    }
    const ServiceLayout& layout = service_layout();
    if (!layout.package) {
        if (auto prepared = install_service_files(); !prepared) {
            return std::unexpected(prepared.error());
        }
    }
    const auto was_enabled = place_service_files(layout);
    if (!was_enabled) {
        return std::unexpected(was_enabled.error());
    }
    // As Debian's own maintainer scripts: without a running systemd there is nothing to reload
    // or restart, and nothing failed.
    const bool running = systemd_running();
    if (running) {
        if (auto reloaded = systemctl("daemon-reload"); !reloaded) {
            return std::unexpected(reloaded.error());
        }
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
    remove_empty_local_unit_folders();
    [[maybe_unused]] const auto reloaded = run_systemctl({"daemon-reload"});
    if (auto removed = remove_service_executable(); !removed) {
        return std::unexpected(fmt::format("Failed to remove executable {}: {}",
                                           k_service_executable, removed.error().message()));
    }
    forget_package_service();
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
        const bool runtime = show_value(answer, "UnitFileState") == "masked-runtime";
        return SystemServiceStatus{
            .installed = true,
            .running = pid.has_value(),
            .pid = pid,
            .detail = fmt::format(
                "Masked: systemd will not start it (systemctl unmask {}{} lifts the mask).{}\n{}",
                runtime ? "--runtime " : "", k_unit_name,
                pid ? " The daemon it started before still runs." : "", infra::trim(answer)),
            .masked = true,
            .mask_runtime = runtime};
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
    std::string path = service_layout().error_file();
    struct stat info {};
    const auto since =
        ::stat(path.c_str(), &info) == 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
    return [path = std::move(path), since]() -> std::optional<std::string> {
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

namespace {

// The inodes of the TCP sockets listening on `port`, from the kernel's table in `table`
// (/proc/net/tcp or tcp6: "sl local_address rem_address st ... inode", addresses as hex
// "ADDR:PORT", state 0A for listening).
std::vector<std::string> listening_socket_inodes(const char* table, std::uint16_t port) {
    std::vector<std::string> inodes;
    const auto text = infra::read_file(table);
    if (!text) {
        return inodes;
    }
    const std::string wanted = fmt::format(":{:04X}", port);
    constexpr std::size_t k_local = 1;
    constexpr std::size_t k_state = 3;
    constexpr std::size_t k_inode = 9;
    for (const std::string_view line : infra::split_lines(*text)) {
        std::vector<std::string_view> fields;
        for (std::size_t at = 0; at < line.size();) {
            const std::size_t start = line.find_first_not_of(' ', at);
            if (start == std::string_view::npos) {
                break;
            }
            const std::size_t end = std::min(line.find(' ', start), line.size());
            fields.push_back(line.substr(start, end - start));
            at = end;
        }
        if (fields.size() > k_inode && fields[k_state] == "0A" &&
            fields[k_local].ends_with(wanted)) {
            inodes.emplace_back(fields[k_inode]);
        }
    }
    return inodes;
}

}  // namespace

bool service_listens_on(std::uint16_t port) {
    const auto answer = unit_properties("MainPID");
    const auto pid =
        answer ? parse_u32(show_value(*answer, "MainPID")) : std::optional<std::uint32_t>();
    if (!pid) {
        return true;  // systemd did not say: the answer is taken as it comes
    }
    if (*pid == 0U) {
        return false;
    }
    auto inodes = listening_socket_inodes("/proc/net/tcp", port);
    for (auto& inode : listening_socket_inodes("/proc/net/tcp6", port)) {
        inodes.push_back(std::move(inode));
    }
    if (inodes.empty()) {
        return false;
    }
    std::error_code error;
    for (fs::directory_iterator entry(fmt::format("/proc/{}/fd", *pid), error), end;
         !error && entry != end; entry.increment(error)) {
        std::error_code unreadable;
        const std::string target = fs::read_symlink(entry->path(), unreadable).string();
        for (const std::string& inode : inodes) {
            if (!unreadable && target == fmt::format("socket:[{}]", inode)) {
                return true;
            }
        }
    }
    return false;
}

void restrict_service_output() {
    if (::geteuid() != 0) {
        return;
    }
    const auto group = config_group_id();
    for (const int fd : {STDOUT_FILENO, STDERR_FILENO}) {
        struct stat info {};
        std::error_code unreadable;
        const fs::path path = fs::read_symlink(fmt::format("/proc/self/fd/{}", fd), unreadable);
        if (unreadable || ::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
            continue;
        }
        const bool services = std::ranges::any_of(
            std::initializer_list<std::string_view>{k_service_log_dir, k_package_log_dir},
            [&path](std::string_view dir) { return path.parent_path() == fs::path(dir); });
        if (services && (path.filename() == "tavo-corlen.log" ||
                         path.filename() == "tavo-corlen.err")) {
            // Without the group yet the file is root's alone until an installation makes it.
            if (::fchown(fd, 0, group.value_or(0)) != 0 || ::fchmod(fd, 0640) != 0) {
                infra::log::warn(k_target, "Cannot keep {} to root and the group {}: {}",
                                 path.string(), k_config_group, std::strerror(errno));
            }
        }
    }
}

namespace {

// Where no systemd runs: nothing runs the service, and the unit's links still say whether it is
// enabled.
ServiceResult<SystemServiceStatus> offline_status() {
    const auto enabled = unit_enabled();
    if (!enabled) {
        return std::unexpected(enabled.error());
    }
    return SystemServiceStatus{
        .installed = true,
        .enabled = *enabled,
        .detail = fmt::format("{}, so nothing runs the service; it is {}.", k_offline_note,
                              *enabled ? "enabled to start at boot" : "not enabled")};
}

}  // namespace

ServiceResult<SystemServiceStatus> systemd_status() {
    if (!service_installed()) {
        return SystemServiceStatus{.detail = "Service not installed."};
    }
    // In a chroot systemctl would answer for the system outside it.
    if (in_chroot()) {
        return offline_status();
    }
    const auto output =
        run_systemctl({"show", std::string(k_unit_name),
                       "--property=LoadState,ActiveState,SubState,MainPID,UnitFileState"});
    if (output && !output->success() && !exists(k_systemd_running_marker)) {
        return offline_status();
    }
    if (auto checked = ended_well("show", output); !checked) {
        return std::unexpected(checked.error());
    }
    return status_from_show(infra::decode_utf8_lossy(output->out));
}

}  // namespace corlen::platform::linux
