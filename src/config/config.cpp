#include "config/config.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>

#include <fmt/format.h>
#include <sys/stat.h>

#include "config/paths.hpp"
#include "config/strict_read.hpp"
#include "config/toml_write.hpp"
#include "infra/file_lock.hpp"
#include "infra/files.hpp"
#include "infra/json.hpp"
#include "infra/text.hpp"

namespace corlen::config {
namespace {

using strict::Null;
using strict::Read;
using strict::Value;

constexpr std::uint64_t k_u16_max = 65535;
constexpr std::uint64_t k_u32_max = 4294967295;

// g++ 12's std::expected has no transform().
template <class T>
Read<std::optional<T>> present(Read<T> read) {
    if (!read) {
        return std::unexpected(std::move(read.error()));
    }
    return std::optional<T>(std::move(*read));
}

Read<BackupSchedule> read_schedule(const Value& table) {
    BackupSchedule schedule = default_backup_schedule();
    // Inside a stored schedule a missing daily time stays absent.
    schedule.backup_time.reset();
    CORLEN_STRICT_SET(schedule.enabled, strict::flag(table, "enabled"));
    CORLEN_STRICT_SET(schedule.interval_hours,
                      strict::unsigned_integer(table, "interval_hours", k_u32_max, "u32"));
    CORLEN_STRICT_SET(schedule.backup_type, strict::text(table, "backup_type"));
    CORLEN_STRICT_SET(schedule.backup_time, strict::text(table, "backup_time", Null::absent));
    return schedule;
}

Read<DaemonConfig> read_daemon(const Value& table) {
    DaemonConfig daemon = default_daemon_config();
    CORLEN_STRICT_SET(daemon.port, strict::unsigned_integer(table, "port", k_u16_max, "u16"));
    CORLEN_STRICT_SET(daemon.api_key, strict::text(table, "api_key"));
    std::optional<Value> schedule;
    CORLEN_STRICT_SET(schedule, strict::table(table, "backup_schedule", "struct BackupSchedule"));
    if (schedule) {
        CORLEN_STRICT_SET(daemon.backup_schedule, present(read_schedule(*schedule)));
    }
    CORLEN_STRICT_SET(
        daemon.telemetry_interval_minutes,
        strict::unsigned_integer(table, "telemetry_interval_minutes", k_u32_max, "u32"));
    return daemon;
}

Read<LanConfig> read_lan(const Value& table) {
    LanConfig lan;
    CORLEN_STRICT_SET(lan.enabled, strict::flag(table, "enabled"));
    CORLEN_STRICT_SET(lan.path, strict::text(table, "path"));
    CORLEN_STRICT_SET(lan.binlog_enabled, strict::flag(table, "binlog_enabled"));
    return lan;
}

Read<CorlenConfig> read_config(const Value& root) {
    CorlenConfig config = default_config();
    CORLEN_STRICT_SET(config.hospital_code, strict::text(root, "hospital_code"));
    CORLEN_STRICT_SET(config.server_ip, strict::text(root, "server_ip"));
    CORLEN_STRICT_SET(config.docker_compose_path, strict::text(root, "docker_compose_path"));
    CORLEN_STRICT_SET(config.gcs_credentials_path,
                      strict::text(root, "gcs_credentials_path", Null::absent));
    CORLEN_STRICT_SET(config.backup_enabled, strict::flag(root, "backup_enabled"));
    CORLEN_STRICT_SET(config.telemetry_enabled, strict::flag(root, "telemetry_enabled"));
    CORLEN_STRICT_SET(config.mysql_host, strict::text(root, "mysql_host"));
    CORLEN_STRICT_SET(config.mysql_port,
                      strict::unsigned_integer(root, "mysql_port", k_u16_max, "u16"));
    CORLEN_STRICT_SET(config.mysql_user, strict::text(root, "mysql_user"));
    CORLEN_STRICT_SET(config.mysql_password, strict::text(root, "mysql_password"));
    CORLEN_STRICT_SET(config.auto_update_enabled, strict::flag(root, "auto_update_enabled"));
    CORLEN_STRICT_SET(config.release_channel, strict::text(root, "release_channel"));
    std::optional<std::string> mode;
    CORLEN_STRICT_SET(mode, strict::variant(root, "deployment_mode", {"docker", "native"}));
    if (mode) {
        config.deployment_mode =
            *mode == "native" ? DeploymentMode::native : DeploymentMode::docker;
    }
    CORLEN_STRICT_SET(config.jars_dir, strict::text(root, "jars_dir", Null::absent));
    CORLEN_STRICT_SET(config.jres_dir, strict::text(root, "jres_dir", Null::absent));
    CORLEN_STRICT_SET(config.native_logs_dir, strict::text(root, "native_logs_dir", Null::absent));
    CORLEN_STRICT_SET(config.tavo_data_path, strict::text(root, "tavo_data_path", Null::absent));
    std::optional<Value> daemon;
    CORLEN_STRICT_SET(daemon, strict::table(root, "daemon", "struct DaemonConfig", Null::absent));
    if (daemon) {
        CORLEN_STRICT_SET(config.daemon, present(read_daemon(*daemon)));
    }
    std::optional<Value> lan;
    CORLEN_STRICT_SET(lan, strict::table(root, "lan", "struct LanConfig"));
    if (lan) {
        CORLEN_STRICT_SET(config.lan, present(read_lan(*lan)));
    }
    return config;
}

std::string_view mode_text(DeploymentMode mode) {
    return mode == DeploymentMode::native ? "native" : "docker";
}

error::Result<infra::FileLock> lock_config() {
    if (auto made = infra::make_directories(config_dir()); !made) {
        return std::unexpected(std::move(made.error()));
    }
    return infra::FileLock::acquire(config_dir() / "corlen.toml.lock", k_config_lock_patience);
}

// The caller holds the configuration lock.
error::Result<void> write_locked(const CorlenConfig& config) {
    return infra::write_file_atomic(config_file_path(), config_to_toml(config),
                                    infra::FileAccess::private_);
}

}  // namespace

std::filesystem::path default_jars_dir(const CorlenConfig& config) {
    return config.jars_dir ? std::filesystem::path(*config.jars_dir) : "/opt/tavo/jars";
}

std::filesystem::path default_jres_dir(const CorlenConfig& config) {
    return config.jres_dir ? std::filesystem::path(*config.jres_dir) : "/opt/tavo/jres";
}

std::filesystem::path default_native_logs_dir(const CorlenConfig& config) {
    return config.native_logs_dir ? std::filesystem::path(*config.native_logs_dir)
                                  : "/opt/tavo/logs";
}

CorlenConfig default_config() {
    CorlenConfig config;
    config.docker_compose_path = (base_dir() / "docker" / "docker-compose.yml").string();
    return config;
}

DaemonConfig default_daemon_config() {
    return DaemonConfig{};
}

BackupSchedule default_backup_schedule() {
    return BackupSchedule{};
}

std::string_view deployment_mode_display(DeploymentMode mode) {
    return mode == DeploymentMode::native ? "Native" : "Docker";
}

std::filesystem::path config_file_path() {
    return config_dir() / "corlen.toml";
}

error::Result<CorlenConfig> load_config() {
    const std::filesystem::path path = config_file_path();
    struct stat info {};
    // Only a missing file means the defaults: one that this account may not read (outside the
    // directory's group) is an error, not an empty configuration.
    if (::stat(path.c_str(), &info) != 0 && (errno == ENOENT || errno == ENOTDIR)) {
        return default_config();
    }
    auto text = infra::read_state_file(path);
    if (!text) {
        return std::unexpected(std::move(text.error()));
    }
    return parse_config_toml(*text);
}

namespace {

// Keys are matched in any case: a secret under a misspelt key is still a secret.
bool is_secret_key(std::string_view key) {
    const std::string lower = infra::to_lower(key);
    return lower == "mysql_password" || lower == "api_key";
}

// Whether `text` may name a secret key anywhere, also where it does not parse. Over-cautious by
// design: any mention, and any backslash, since an escape in a quoted key can spell the name
// ("api\u005Fkey").
bool may_hold_secret(std::string_view text) {
    const std::string lower = infra::to_lower(text);
    return lower.find("mysql_password") != std::string::npos ||
           lower.find("api_key") != std::string::npos || lower.find('\\') != std::string::npos;
}

bool holds_secret_key(const nlohmann::ordered_json& json) {
    if (json.is_object()) {
        for (const auto& [key, value] : json.items()) {
            if (is_secret_key(key) || holds_secret_key(value)) {
                return true;
            }
        }
    }
    if (json.is_array()) {
        return std::any_of(json.begin(), json.end(),
                           [](const auto& element) { return holds_secret_key(element); });
    }
    return false;
}

}  // namespace

error::Result<CorlenConfig> parse_config_toml(std::string_view text) {
    // A secret can stand on the line a fault points at, continue a string there or be the value a
    // reason would quote; so a file that may hold one gets no line and no value in its fault text.
    const strict::Quote quote =
        may_hold_secret(text) ? strict::Quote::position_only : strict::Quote::source_and_values;
    const auto fail = [&](const strict::ReadError& error) {
        return std::unexpected(error::AppError(error::InvalidConfig{
            "Failed to parse config: " + strict::describe(error, text, quote)}));
    };
    toml::table document;
    try {
        document = toml::parse(text);
    } catch (const toml::parse_error& failure) {
        return fail(strict::from_parse_error(failure));
    }
    auto config = read_config(Value(document));
    if (!config) {
        return fail(config.error());
    }
    return std::move(*config);
}

std::string config_to_toml(const CorlenConfig& config) {
    TomlText toml;
    toml.line("hospital_code", config.hospital_code);
    toml.line("server_ip", config.server_ip);
    toml.line("docker_compose_path", config.docker_compose_path);
    if (config.gcs_credentials_path) {
        toml.line("gcs_credentials_path", *config.gcs_credentials_path);
    }
    toml.line("backup_enabled", config.backup_enabled);
    toml.line("telemetry_enabled", config.telemetry_enabled);
    toml.line("mysql_host", config.mysql_host);
    toml.line("mysql_port", std::int64_t{config.mysql_port});
    toml.line("mysql_user", config.mysql_user);
    toml.line("mysql_password", config.mysql_password);
    toml.line("auto_update_enabled", config.auto_update_enabled);
    toml.line("release_channel", config.release_channel);
    toml.line("deployment_mode", mode_text(config.deployment_mode));
    const std::pair<std::string_view, const std::optional<std::string>*> optional_dirs[] = {
        {"jars_dir", &config.jars_dir},
        {"jres_dir", &config.jres_dir},
        {"native_logs_dir", &config.native_logs_dir},
        {"tavo_data_path", &config.tavo_data_path},
    };
    for (const auto& [key, value] : optional_dirs) {
        if (*value) {
            toml.line(key, **value);
        }
    }
    if (config.daemon) {
        const DaemonConfig& daemon = *config.daemon;
        toml.header("[daemon]");
        toml.line("port", std::int64_t{daemon.port});
        toml.line("api_key", daemon.api_key);
        // A table's own keys must precede its sub-tables.
        toml.line("telemetry_interval_minutes", std::int64_t{daemon.telemetry_interval_minutes});
        toml.header("[daemon.backup_schedule]");
        const BackupSchedule& schedule = daemon.backup_schedule;
        toml.line("enabled", schedule.enabled);
        toml.line("interval_hours", std::int64_t{schedule.interval_hours});
        toml.line("backup_type", schedule.backup_type);
        if (schedule.backup_time) {
            toml.line("backup_time", *schedule.backup_time);
        }
    }
    toml.header("[lan]");
    toml.line("enabled", config.lan.enabled);
    toml.line("path", config.lan.path);
    toml.line("binlog_enabled", config.lan.binlog_enabled);
    return toml.text();
}

error::Result<void> write_config(const CorlenConfig& config) {
    auto lock = lock_config();
    if (!lock) {
        return std::unexpected(std::move(lock.error()));
    }
    return write_locked(config);
}

error::Result<CorlenConfig> update_config(const ConfigChange& change) {
    auto lock = lock_config();
    if (!lock) {
        return std::unexpected(std::move(lock.error()));
    }
    auto config = load_config();
    if (!config) {
        return config;
    }
    if (auto changed = change(*config); !changed) {
        return std::unexpected(std::move(changed.error()));
    }
    if (auto written = write_locked(*config); !written) {
        return std::unexpected(std::move(written.error()));
    }
    return config;
}

BackupSchedule backup_schedule_in_effect(const CorlenConfig& config) {
    return config.daemon ? config.daemon->backup_schedule : default_backup_schedule();
}

error::Result<BackupSchedule> change_backup_schedule(const BackupScheduleChange& change) {
    const auto updated = update_config([&](CorlenConfig& config) -> error::Result<void> {
        if (!config.daemon) {
            config.daemon = default_daemon_config();
        }
        BackupSchedule& schedule = config.daemon->backup_schedule;
        schedule.enabled = change.enabled.value_or(schedule.enabled);
        schedule.interval_hours = change.interval_hours.value_or(schedule.interval_hours);
        schedule.backup_type = change.backup_type.value_or(schedule.backup_type);
        return {};
    });
    if (!updated) {
        return std::unexpected(updated.error());
    }
    return updated->daemon->backup_schedule;
}

nlohmann::ordered_json serialize_backup_schedule(const BackupSchedule& schedule) {
    nlohmann::ordered_json json;
    json["enabled"] = schedule.enabled;
    json["interval_hours"] = schedule.interval_hours;
    json["backup_type"] = schedule.backup_type;
    json["backup_time"] = infra::json_or_null(schedule.backup_time);
    return json;
}

nlohmann::ordered_json config_to_json(const CorlenConfig& config) {
    nlohmann::ordered_json json;
    json["hospital_code"] = config.hospital_code;
    json["server_ip"] = config.server_ip;
    json["docker_compose_path"] = config.docker_compose_path;
    json["gcs_credentials_path"] = infra::json_or_null(config.gcs_credentials_path);
    json["backup_enabled"] = config.backup_enabled;
    json["telemetry_enabled"] = config.telemetry_enabled;
    json["mysql_host"] = config.mysql_host;
    json["mysql_port"] = config.mysql_port;
    json["mysql_user"] = config.mysql_user;
    json["mysql_password"] = config.mysql_password;
    json["auto_update_enabled"] = config.auto_update_enabled;
    json["release_channel"] = config.release_channel;
    json["deployment_mode"] = mode_text(config.deployment_mode);
    json["jars_dir"] = infra::json_or_null(config.jars_dir);
    json["jres_dir"] = infra::json_or_null(config.jres_dir);
    json["native_logs_dir"] = infra::json_or_null(config.native_logs_dir);
    json["tavo_data_path"] = infra::json_or_null(config.tavo_data_path);
    if (config.daemon) {
        nlohmann::ordered_json daemon;
        daemon["port"] = config.daemon->port;
        daemon["api_key"] = config.daemon->api_key;
        daemon["backup_schedule"] = serialize_backup_schedule(config.daemon->backup_schedule);
        daemon["telemetry_interval_minutes"] = config.daemon->telemetry_interval_minutes;
        json["daemon"] = std::move(daemon);
    } else {
        json["daemon"] = nullptr;
    }
    json["lan"] = {{"enabled", config.lan.enabled},
                   {"path", config.lan.path},
                   {"binlog_enabled", config.lan.binlog_enabled}};
    return json;
}

error::Result<CorlenConfig> config_from_json(const nlohmann::ordered_json& json) {
    const auto root = strict::require_table(Value(json), "struct CorlenConfig");
    auto config = root ? read_config(*root) : std::unexpected(root.error());
    if (!config) {
        const strict::ReadError& fault = config.error();
        return std::unexpected(
            error::Json{holds_secret_key(json) ? fault.without_values : fault.reason});
    }
    return std::move(*config);
}

}  // namespace corlen::config
