#include "platform/linux/systemd.hpp"

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "config/paths.hpp"
#include "infra/files.hpp"
#include "infra/process.hpp"
#include "infra/text.hpp"
#include "platform/linux/config_group.hpp"
#include "platform/support.hpp"

namespace corlen::platform::linux {
namespace {

namespace fs = std::filesystem;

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
        "StandardOutput=append:{}/tavo-corlen.log\n"
        "StandardError=append:{}/tavo-corlen.err\n"
        "\n"
        "[Install]\n"
        "WantedBy=multi-user.target\n",
        unit_quoted(infra::decode_utf8_lossy(executable_path)), config::config_dir().string(),
        log_dir, log_dir);
}

ServiceResult<std::string> systemd_install() {
    if (auto prepared = install_service_files(); !prepared) {
        return std::unexpected(prepared.error());
    }
    const auto account = installing_account();
    if (auto shared = share_config_dir(account); !shared) {
        return std::unexpected(shared.error());
    }
    const fs::path unit(k_unit_path);
    if (auto written = infra::write_file_atomic(unit, systemd_unit(k_service_executable),
                                                infra::FileAccess::world_readable);
        !written) {
        return std::unexpected(fmt::format("Failed to write unit file (run as root?): {}",
                                           system_error_text(written.error())));
    }
    const std::string name(k_unit_name);
    // restart rather than start: a daemon already running would keep the old program.
    for (const auto& [verb, arguments] :
         {std::pair<std::string_view, std::vector<std::string>>{"daemon-reload", {}},
          {"enable", {name}},
          {"restart", {name}}}) {
        if (auto done = systemctl(verb, arguments); !done) {
            return std::unexpected(done.error());
        }
    }
    return fmt::format("Service {} installed at {} and started.", k_unit_name, k_unit_path);
}

ServiceResult<std::string> systemd_uninstall() {
    // A service that is not running or not known is no reason to keep its files.
    [[maybe_unused]] const auto stopped =
        run_systemctl({"disable", "--now", std::string(k_unit_name)});
    std::error_code error;
    fs::remove(fs::path(k_unit_path), error);
    if (error) {
        return std::unexpected(fmt::format("Failed to remove unit file: {}", error.message()));
    }
    [[maybe_unused]] const auto reloaded = run_systemctl({"daemon-reload"});
    if (auto removed = remove_service_executable(); !removed) {
        return std::unexpected(fmt::format("Failed to remove executable {}: {}",
                                           k_service_executable, removed.error().message()));
    }
    return fmt::format("Service {} uninstalled.", k_unit_name);
}

ServiceResult<std::string> systemd_start() {
    if (auto done = systemctl("start", {std::string(k_unit_name)}); !done) {
        return std::unexpected(done.error());
    }
    return fmt::format("{} started.", k_unit_name);
}

ServiceResult<std::string> systemd_stop() {
    if (auto done = systemctl("stop", {std::string(k_unit_name)}); !done) {
        return std::unexpected(done.error());
    }
    return fmt::format("{} stopped.", k_unit_name);
}

ServiceResult<std::string> systemd_restart() {
    if (auto done = systemctl("restart", {std::string(k_unit_name)}); !done) {
        return std::unexpected(done.error());
    }
    return fmt::format("{} restarted.", k_unit_name);
}

SystemServiceStatus status_from_show(std::string_view answer) {
    if (show_value(answer, "LoadState") != "loaded") {
        return SystemServiceStatus{.installed = true, .detail = "Installed but not loaded."};
    }
    std::optional<std::uint32_t> pid = parse_u32(show_value(answer, "MainPID"));
    if (pid == 0U) {
        pid.reset();
    }
    return SystemServiceStatus{
        .installed = true,
        .running = pid.has_value(),
        .enabled = show_value(answer, "UnitFileState").starts_with("enabled"),
        .pid = pid,
        .detail = std::string(infra::trim(answer))};
}

ServiceResult<SystemServiceStatus> systemd_status() {
    std::error_code ignored;
    if (!fs::exists(fs::path(k_unit_path), ignored)) {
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
