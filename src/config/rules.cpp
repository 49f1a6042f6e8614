#include "config/rules.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "config/records.hpp"
#include "infra/address.hpp"
#include "infra/text.hpp"

namespace corlen::config {
namespace {

error::AppError invalid(std::string message) {
    return error::Validation{std::move(message)};
}

std::string hospital_code_fault(std::string_view code) {
    return fmt::format(
        "Hospital code {:?} cannot be used: it must not start with \".\", be of the form "
        "__name__, or hold \"/\", \"\\\" or a control character",
        code);
}

bool is_control(char c) {
    return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
}

error::Result<void> check_schedule(const BackupSchedule& schedule) {
    if (schedule.backup_type != backup_type_text(BackupType::full) &&
        schedule.backup_type != backup_type_text(BackupType::partial)) {
        return std::unexpected(
            invalid(fmt::format("Backup type must be \"full\" or \"partial\", not {:?}",
                                infra::shorten_middle(schedule.backup_type, 64))));
    }
    if (schedule.backup_time && !parse_backup_time(*schedule.backup_time)) {
        return std::unexpected(invalid(fmt::format(
            "Backup time must be HH:MM (00:00 to 23:59), not {:?}", *schedule.backup_time)));
    }
    if (schedule.enabled && !schedule.backup_time && schedule.interval_hours == 0) {
        return std::unexpected(invalid(
            "Scheduled backups need a backup time or a fallback interval of at least 1 hour"));
    }
    return {};
}

}  // namespace

error::Result<void> check_hospital_code(std::string_view code) {
    // The document database keeps ids of the form __name__ for itself.
    const bool reserved = code.size() >= 4 && code.starts_with("__") && code.ends_with("__");
    if (code.starts_with('.') || reserved || code.find('/') != std::string_view::npos ||
        code.find('\\') != std::string_view::npos || std::ranges::any_of(code, is_control)) {
        return std::unexpected(invalid(hospital_code_fault(code)));
    }
    return {};
}

error::Result<void> require_hospital_code(std::string_view code) {
    if (code.empty()) {
        return std::unexpected(
            error::InvalidConfig{"Hospital code is not set. Configure it in Settings."});
    }
    if (!check_hospital_code(code)) {
        return std::unexpected(error::InvalidConfig{hospital_code_fault(code)});
    }
    return {};
}

error::AppError server_ip_error(std::string_view text) {
    return invalid(fmt::format(
        "Server IP must be an IPv4 or IPv6 address such as 192.168.1.20, not {:?}", text));
}

error::Result<void> check_server_ip(std::string_view text) {
    if (text.empty() || infra::parse_ip_literal(text)) {
        return {};
    }
    return std::unexpected(server_ip_error(text));
}

error::Result<void> check_hospital_code_kept(const std::optional<CorlenConfig>& stored,
                                             const CorlenConfig& next) {
    if (stored && !stored->hospital_code.empty() && stored->hospital_code != next.hospital_code) {
        return std::unexpected(invalid(fmt::format(
            "Hospital code is already set to {:?} and cannot be changed", stored->hospital_code)));
    }
    return {};
}

error::Result<void> check_new_values(const std::optional<CorlenConfig>& stored,
                                     const CorlenConfig& next) {
    const auto changed = [&](auto member) { return !stored || (*stored).*member != next.*member; };
    if (changed(&CorlenConfig::hospital_code)) {
        if (auto checked = check_hospital_code(next.hospital_code); !checked) {
            return checked;
        }
    }
    if (changed(&CorlenConfig::server_ip)) {
        if (auto checked = check_server_ip(next.server_ip); !checked) {
            return checked;
        }
    }
    if (changed(&CorlenConfig::mysql_port) && next.mysql_port == 0) {
        return std::unexpected(invalid("MySQL port must be between 1 and 65535"));
    }
    const DaemonConfig daemon = next.daemon.value_or(default_daemon_config());
    const std::optional<DaemonConfig> before =
        stored ? std::optional(stored->daemon.value_or(default_daemon_config())) : std::nullopt;
    if ((!before || before->port != daemon.port) && daemon.port == 0) {
        return std::unexpected(invalid("API port must be between 1 and 65535"));
    }
    if (!before || before->backup_schedule != daemon.backup_schedule) {
        return check_schedule(daemon.backup_schedule);
    }
    return {};
}

}  // namespace corlen::config
