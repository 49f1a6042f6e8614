// The configuration record kept in `corlen.toml`, its defaults, the file reader and writer, and
// its JSON forms. Nothing is cached: every caller loads a fresh copy and writes the whole record.
//
// Thread safety: the functions are free of shared state. Writes hold the lock file
// "corlen.toml.lock" beside the file, so writers of every process and thread take turns; a writer
// that changes part of the record goes through `update_config`, so no change of another writer
// between its load and its write is lost. Every write holds to the rules of config/rules.hpp for
// the values it brings in (`check_new_values` against the stored record).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "error/error.hpp"

namespace corlen::config {

enum class DeploymentMode { docker, native };

struct BackupSchedule {
    bool enabled = true;
    std::uint32_t interval_hours = 24;
    std::string backup_type = "full";                  // "full" or "partial"
    std::optional<std::string> backup_time = "02:00";  // local "HH:MM" of a daily run
    bool operator==(const BackupSchedule&) const = default;
};

// A local time of day.
struct DailyTime {
    unsigned hour = 0;    // 0 to 23
    unsigned minute = 0;  // 0 to 59
    bool operator==(const DailyTime&) const = default;
};

// Reads a schedule's `backup_time` "H:M": the first two parts between colons (later ones are
// ignored), each an optional "+" and one or more decimal digits within 32 bits, the hour at most
// 23 and the minute at most 59. Nothing for any other text.
[[nodiscard]] std::optional<DailyTime> parse_backup_time(std::string_view text);

struct DaemonConfig {
    std::uint16_t port = 9090;
    std::string api_key;  // empty: no key configured, so every guarded route is refused
    BackupSchedule backup_schedule;
    std::uint32_t telemetry_interval_minutes = 15;
    bool operator==(const DaemonConfig&) const = default;
};

struct LanConfig {
    bool enabled = false;
    std::string path;
    bool binlog_enabled = false;
    bool operator==(const LanConfig&) const = default;
};

struct CorlenConfig {
    std::string hospital_code;  // empty: not configured
    std::string server_ip;      // empty: not configured
    std::string docker_compose_path;
    std::optional<std::string> gcs_credentials_path;
    bool backup_enabled = true;
    bool telemetry_enabled = true;
    std::string mysql_host = "127.0.0.1";
    std::uint16_t mysql_port = 3306;
    std::string mysql_user = "root";
    std::string mysql_password;
    bool auto_update_enabled = true;
    std::string release_channel = "stable";
    DeploymentMode deployment_mode = DeploymentMode::docker;
    std::optional<std::string> jars_dir;
    std::optional<std::string> jres_dir;
    std::optional<std::string> native_logs_dir;
    std::optional<std::string> tavo_data_path;
    std::optional<DaemonConfig> daemon;  // absent: `default_daemon_config` is in effect
    LanConfig lan;
    bool operator==(const CorlenConfig&) const = default;
};

// The directories in effect: the configured text when present (an empty text gives an empty
// path), else "/opt/tavo/jars", "/opt/tavo/jres" or "/opt/tavo/logs". Create nothing.
[[nodiscard]] std::filesystem::path default_jars_dir(const CorlenConfig& config);
[[nodiscard]] std::filesystem::path default_jres_dir(const CorlenConfig& config);
[[nodiscard]] std::filesystem::path default_native_logs_dir(const CorlenConfig& config);

// The hospital's data directory in effect: the configured text when present and not empty, else
// "/home/tavo/tavo-data". Creates nothing.
[[nodiscard]] std::filesystem::path default_tavo_data_dir(const CorlenConfig& config);

// The defaults; the Compose path is computed from `base_dir` at each call.
[[nodiscard]] CorlenConfig default_config();
[[nodiscard]] DaemonConfig default_daemon_config();
[[nodiscard]] BackupSchedule default_backup_schedule();

// "Docker" or "Native".
[[nodiscard]] std::string_view deployment_mode_display(DeploymentMode mode);

// `config_dir`/corlen.toml.
[[nodiscard]] std::filesystem::path config_file_path();

// Reads `corlen.toml`. A missing file (or one whose metadata cannot be read) gives
// `default_config`; a file that `infra::read_state_file` refuses (unreadable, not UTF-8, not a
// regular file, too large) fails with `Io`; a file that is not valid TOML or does not fit the
// record fails with `InvalidConfig` "Failed to parse config: {}".
[[nodiscard]] error::Result<CorlenConfig> load_config();

// The record read from TOML `text` by the file's rules; fails as `load_config` does.
[[nodiscard]] error::Result<CorlenConfig> parse_config_toml(std::string_view text);

// A configuration as read, with what the file holds that no setting reads.
struct ConfigReading {
    CorlenConfig config;
    // The keys and tables of the file that no setting reads (a misspelt `api-key`, a `[deamon]`
    // table), in the file's order: "api-key", "daemon.api-key", "[deamon]". They are ignored,
    // so the settings they were meant for keep their defaults.
    std::vector<std::string> unknown_keys;
};

// As `load_config`, with the file's unknown keys (none without a file).
[[nodiscard]] error::Result<ConfigReading> read_config_file();

// The warning that names `unknown_keys` (at most 20, then how many more): "Unknown keys in
// /usr/local/etc/tavo-corlen/corlen.toml are ignored, so the settings they may be meant for keep
// their defaults: api-key, [deamon]". Empty when there are none.
[[nodiscard]] std::string unknown_keys_text(const std::vector<std::string>& unknown_keys);

// How long a writer waits for the lock while another one writes.
inline constexpr std::chrono::seconds k_config_lock_patience{10};

// Writes the whole record to `corlen.toml` (mode 0600: it holds passwords and keys), creating
// the configuration directory first, under the configuration lock. Fails with `Io` (also when
// the lock is not had within `k_config_lock_patience`), or with `check_new_values`'s `Validation`
// against the stored record (against none when the file cannot be read); an existing file is then
// unchanged.
[[nodiscard]] error::Result<void> write_config(const CorlenConfig& config);

// Edits the configuration in place: under the configuration lock, loads it, lets `change` edit
// the record and writes it whole. On success: the record as written. Fails, with nothing
// written, with the lock's `Io`, the load's error, `change`'s error or the `Validation` of
// `check_new_values` for what `change` brought in; then with the write's.
using ConfigChange = std::function<error::Result<void>(CorlenConfig&)>;
[[nodiscard]] error::Result<CorlenConfig> update_config(const ConfigChange& change);

// Replaces the configuration under the configuration lock with what `rewrite` makes of the stored
// record, which it gets absent when the file cannot be read or parsed (so a broken file can still
// be replaced). On success: the record as written. Fails, with nothing written, with the lock's
// `Io`, `rewrite`'s error or the `Validation` of `check_new_values` (against the stored record, or
// every value when there is none); then with the write's.
using ConfigRewrite =
    std::function<error::Result<CorlenConfig>(const std::optional<CorlenConfig>& stored)>;
[[nodiscard]] error::Result<CorlenConfig> rewrite_config(const ConfigRewrite& rewrite);

// `stored` with the edits that turned `base` into `edited`: every value of `edited` that differs
// from `base` replaces the stored one, every other stored value stays, so a change another writer
// stored after `base` was read survives an edit of other values. The daemon table counts value by
// value too; one that `base` lacks counts as `default_daemon_config`, and one that `edited` holds
// is kept in the result (made from `default_daemon_config` when `stored` has none), one that
// `edited` drops while `base` held it is dropped.
[[nodiscard]] CorlenConfig apply_edits(const CorlenConfig& stored, const CorlenConfig& base,
                                       const CorlenConfig& edited);

// The window's save: `edited` replaces the stored record through `rewrite_config`, with only the
// edits since `base` (`apply_edits`) when `base` is given and a record is stored, and a stored
// hospital code may not change (`check_hospital_code_kept`). Fails as `rewrite_config`, or with
// that rule's `Validation`; nothing is written then.
[[nodiscard]] error::Result<CorlenConfig> save_edited_config(
    const CorlenConfig& edited, const std::optional<CorlenConfig>& base);

// A change of the backup schedule: each value given replaces the stored one.
struct BackupScheduleChange {
    std::optional<bool> enabled;
    std::optional<std::uint32_t> interval_hours;
    std::optional<std::string> backup_type;
};

// The schedule of the daemon table, or `default_backup_schedule` when there is none.
[[nodiscard]] BackupSchedule backup_schedule_in_effect(const CorlenConfig& config);

// Applies `change` to the stored schedule through `update_config`, as given (the rules of
// `check_new_values` are `update_config`'s); a configuration without a daemon table gets
// `default_daemon_config` first. The daily time and every other setting are kept. On success: the
// schedule as written. Fails as `update_config`.
[[nodiscard]] error::Result<BackupSchedule> change_backup_schedule(
    const BackupScheduleChange& change);

// The file text in its fixed key order.
[[nodiscard]] std::string config_to_toml(const CorlenConfig& config);

// The JSON form: every key in declaration order, absent optional values as null.
[[nodiscard]] nlohmann::ordered_json config_to_json(const CorlenConfig& config);
[[nodiscard]] nlohmann::ordered_json serialize_backup_schedule(const BackupSchedule& schedule);

// The record read from its JSON form by the file's rules, with null accepted for the optional
// values (as absent) and refused elsewhere. Each of the four records (configuration, daemon
// table, schedule, LAN table) may also be a JSON array of its values in key order; values missing
// at the end take their defaults (a schedule's `backup_time` then stays absent), and more values
// than keys are refused. Fails with `Json` giving the reason; a reason names no value when the
// JSON holds a password or API key.
[[nodiscard]] error::Result<CorlenConfig> config_from_json(const nlohmann::ordered_json& json);

}  // namespace corlen::config
