#include "commands/config_commands.hpp"

#include <fmt/format.h>

#include "backup/run.hpp"
#include "firestore/document.hpp"
#include "tls/server_ip.hpp"

namespace corlen::commands {
namespace {

using config::CorlenConfig;

error::AppError invalid(std::string message) {
    return error::Validation{std::move(message)};
}

error::Result<void> check_hospital_code(const std::string& code) {
    if (code.empty() ||
        (backup::check_hospital_code(code) && firestore::check_path_segment(code))) {
        return {};
    }
    return std::unexpected(invalid(fmt::format(
        "Hospital code {:?} cannot be used: it must not start with \".\", be of the form "
        "__name__, or hold \"/\", \"\\\" or a control character",
        code)));
}

error::Result<void> check_schedule(const config::BackupSchedule& schedule) {
    if (schedule.backup_time && !config::parse_backup_time(*schedule.backup_time)) {
        return std::unexpected(invalid(fmt::format(
            "Backup time must be HH:MM (00:00 to 23:59), not {:?}", *schedule.backup_time)));
    }
    if (schedule.enabled && !schedule.backup_time && schedule.interval_hours == 0) {
        return std::unexpected(invalid(
            "Scheduled backups need a backup time or a fallback interval of at least 1 hour"));
    }
    return {};
}

// The record `config` of the call, or its argument error.
Decoded<std::optional<CorlenConfig>> read_record(const Arguments& args, std::string_view key,
                                                 const Json* value) {
    if (value == nullptr) {
        return std::nullopt;
    }
    auto record = config::config_from_json(*value);
    if (!record) {
        const auto* fault = record.error().get_if<error::Json>();
        return std::unexpected(args.fault(
            key, fault != nullptr ? fault->description : error::app_error_display(record.error())));
    }
    return std::move(*record);
}

}  // namespace

error::Result<void> check_new_values(const std::optional<CorlenConfig>& stored,
                                     const CorlenConfig& next) {
    const auto changed = [&](auto member) { return !stored || (*stored).*member != next.*member; };
    if (changed(&CorlenConfig::hospital_code)) {
        // The code names this hospital's cloud documents and backups: a stored one stays.
        if (stored && !stored->hospital_code.empty()) {
            return std::unexpected(
                invalid(fmt::format("Hospital code is already set to {:?} and cannot be changed",
                                    stored->hospital_code)));
        }
        if (auto checked = check_hospital_code(next.hospital_code); !checked) {
            return checked;
        }
    }
    if (changed(&CorlenConfig::server_ip) && !next.server_ip.empty()) {
        if (auto ip = tls::ServerIp::parse(next.server_ip); !ip) {
            return std::unexpected(std::move(ip.error()));
        }
    }
    if (changed(&CorlenConfig::mysql_port) && next.mysql_port == 0) {
        return std::unexpected(invalid("MySQL port must be between 1 and 65535"));
    }
    const config::DaemonConfig daemon = next.daemon.value_or(config::default_daemon_config());
    const std::optional<config::DaemonConfig> before =
        stored ? std::optional(stored->daemon.value_or(config::default_daemon_config()))
               : std::nullopt;
    if ((!before || before->port != daemon.port) && daemon.port == 0) {
        return std::unexpected(invalid("API port must be between 1 and 65535"));
    }
    if (!before || before->backup_schedule != daemon.backup_schedule) {
        return check_schedule(daemon.backup_schedule);
    }
    return {};
}

Answer get_config(const Arguments& /*args*/) {
    const auto config = config::load_config();
    if (!config) {
        return fail(config.error(), ErrorText::display);
    }
    return encode(config::config_to_json(*config));
}

Answer save_config(const Arguments& args) {
    CORLEN_DECODE(edited_json, args.record("config"));
    CORLEN_DECODE(edited, read_record(args, "config", *edited_json));
    CORLEN_DECODE(base_json, args.optional_record("base"));
    CORLEN_DECODE(base, read_record(args, "base", *base_json));
    const auto saved = config::rewrite_config(
        [&](const std::optional<CorlenConfig>& stored) -> error::Result<CorlenConfig> {
            // A file that no longer reads is replaced by the page's whole record.
            CorlenConfig next =
                *base && stored ? config::apply_edits(*stored, **base, **edited) : **edited;
            if (auto checked = check_new_values(stored, next); !checked) {
                return std::unexpected(std::move(checked.error()));
            }
            return next;
        });
    if (!saved) {
        return fail(saved.error(), ErrorText::display);
    }
    return encode_unit();
}

Answer get_deployment_mode(const Arguments& /*args*/) {
    const auto config = config::load_config();
    if (!config) {
        return fail(config.error(), ErrorText::display);
    }
    return encode(Json(config::deployment_mode_display(config->deployment_mode)));
}

}  // namespace corlen::commands
