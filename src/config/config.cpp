/*
 * Reads the configuration from `corlen.toml` or JSON, writes it back, and merges edits made
 * against an older copy. Both inputs end in `read_config`, which starts from the defaults and lays
 * the given values over them; TOML gets there through `parse_config_reading`, JSON after
 * `records_as_objects` has given its records their keys. A write takes the lock file first, then
 * reads the stored record, makes the change, checks the new values and writes, so two writers that
 * use these functions cannot overwrite each other's change unseen. Plain reads take no lock. Fault
 * texts leave out source lines and values where the input may hold a secret.
 */
#include "config/config.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <span>

#include <fmt/format.h>
#include <sys/stat.h>

#include "config/config_keys.hpp"
#include "config/paths.hpp"
#include "config/rules.hpp"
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

// The record and the unknown keys of TOML `text`; fails as `parse_config_toml`.
error::Result<ConfigReading> parse_config_reading(std::string_view text);

// Upper bounds handed to `strict::unsigned_integer` beside the type names "u16" and "u32"; a bound
// and its name have to change together when a field changes its width.
constexpr std::uint64_t k_u16_max = 65535;
constexpr std::uint64_t k_u32_max = 4294967295;

// g++ 12's std::expected has no transform().
template <class T>
Read<std::optional<T>> present(Read<T> read) {
    // A fault passes through as it is and a value is wrapped in an optional, so a whole record
    // read by `read_daemon` or `read_lan` has the same shape as an optional single field.
    if (!read) {
        return std::unexpected(std::move(read.error()));
    }
    return std::optional<T>(std::move(*read));
}

// `config_to_toml` leaves `backup_time` out when there is none. Clearing the default here makes
// such a file read back without a time instead of gaining the default one.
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
    // The sub-table is fetched first and read only if it is there; without it the daemon keeps the
    // schedule that `default_daemon_config` gave it.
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

// Serves TOML and JSON alike. `Null::absent` stands on the keys that `config_to_json` can write as
// null, so its output reads back; TOML itself has no null. A new field needs a line here and in
// `config_to_toml`, `config_to_json` and `apply_edits`.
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
    // A missing key keeps the default mode. The variant list above names two words, so whatever is
    // not "native" is "docker"; a third mode would need its own branch here, in `mode_text` and in
    // `deployment_mode_display`.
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
    // A missing or null daemon leaves `config.daemon` as `default_config` set it, which is not the
    // same as a daemon table with no keys: that one yields a full record of defaults.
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

// The words stored in the file and the JSON. They must stay the ones `read_config` accepts; the
// capitalised words of `deployment_mode_display` are for showing and would not read back.
std::string_view mode_text(DeploymentMode mode) {
    return mode == DeploymentMode::native ? "native" : "docker";
}

// The directory is made first because the lock file lives in it, and on a new machine neither may
// exist. Callers keep the result in a local variable until they return, so reading, checking and
// writing happen under one lock.
error::Result<infra::FileLock> lock_config() {
    if (auto made = infra::make_directories(config_dir()); !made) {
        return std::unexpected(std::move(made.error()));
    }
    return infra::FileLock::acquire(config_dir() / "corlen.toml.lock", k_config_lock_patience);
}

// The caller holds the configuration lock.
error::Result<void> write_locked(const CorlenConfig& config) {
    // The text holds the MySQL password and the daemon's key in clear, so the file is written with
    // private access.
    return infra::write_file_atomic(config_file_path(), config_to_toml(config),
                                    infra::FileAccess::private_);
}

}  // namespace

namespace {

// An optional "+" and one or more digits, within 32 bits.
std::optional<std::uint32_t> parse_unsigned(std::string_view text) {
    // `std::from_chars` does not take a leading plus, so one is dropped by hand. A second one, as
    // in "++5", then fails the digit check.
    if (text.starts_with('+')) {
        text.remove_prefix(1);
    }
    // Refuses blanks, signs and a lone "+", which is empty by now. After this check the conversion
    // below can fail only on overflow, as "4294967296" does.
    if (text.empty() ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    std::uint32_t value = 0;
    const auto [end, failure] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (failure != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

}  // namespace

// Takes hour and minute from the text around the first colon: "7:5" gives 7 and 5, while "24:00",
// "12:60" and "0230" give nothing.
std::optional<DailyTime> parse_backup_time(std::string_view text) {
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos) {
        return std::nullopt;
    }
    const std::string_view rest = text.substr(colon + 1);
    const auto hour = parse_unsigned(text.substr(0, colon));
    // The minute ends at a second colon if there is one, and what follows is not looked at:
    // "02:30:15" leaves "30:15" as the rest and gives 2 and 30. Without a second colon `find`
    // returns npos and the whole rest is taken.
    const auto minute = parse_unsigned(rest.substr(0, rest.find(':')));
    if (!hour || !minute || *hour > 23 || *minute > 59) {
        return std::nullopt;
    }
    return DailyTime{*hour, *minute};
}

// A set value is used as it stands, even an empty one; the fixed path steps in only when the key
// is absent. The next two functions work the same way.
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

// Here an empty string counts as not set, unlike in the three functions above, so the result is
// never an empty path.
std::filesystem::path default_tavo_data_dir(const CorlenConfig& config) {
    return config.tavo_data_path && !config.tavo_data_path->empty()
               ? std::filesystem::path(*config.tavo_data_path)
               : "/home/tavo/tavo-data";
}

// The compose path depends on `base_dir()` at run time, so a bare `CorlenConfig{}` lacks it. Code
// that wants the defaults has to call this function.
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

// Drops the list of unknown keys; a caller that wants to report them uses `read_config_file` and
// `unknown_keys_text`.
error::Result<CorlenConfig> load_config() {
    auto reading = read_config_file();
    if (!reading) {
        return std::unexpected(std::move(reading.error()));
    }
    return std::move(reading->config);
}

// Takes no lock, since the writers reach it through `load_config` while they hold the lock
// themselves. A missing file gives the defaults and an empty list of unknown keys.
error::Result<ConfigReading> read_config_file() {
    const std::filesystem::path path = config_file_path();
    struct stat info {};
    // Only a missing file means the defaults: one that this account may not read (outside the
    // directory's group) is an error, not an empty configuration.
    if (::stat(path.c_str(), &info) != 0 && (errno == ENOENT || errno == ENOTDIR)) {
        return ConfigReading{default_config(), {}};
    }
    // Any other failure of `stat`, such as EACCES, comes down to this read, whose own error goes
    // to the caller.
    auto text = infra::read_state_file(path);
    if (!text) {
        return std::unexpected(std::move(text.error()));
    }
    return parse_config_reading(*text);
}

std::string unknown_keys_text(const std::vector<std::string>& unknown_keys) {
    // Keeps the message short for a file full of strange keys: 23 of them give 20 names and " and
    // 3 more", while exactly 20 are all named.
    constexpr std::size_t k_named = 20;
    if (unknown_keys.empty()) {
        return {};
    }
    std::string names;
    for (std::size_t i = 0; i < std::min(unknown_keys.size(), k_named); ++i) {
        names += (i == 0 ? "" : ", ") + unknown_keys[i];
    }
    if (unknown_keys.size() > k_named) {
        names += fmt::format(" and {} more", unknown_keys.size() - k_named);
    }
    return fmt::format(
        "Unknown keys in {} are ignored, so the settings they may be meant for keep their "
        "defaults: {}",
        config_file_path().string(), names);
}

namespace {

// Keys are matched in any case: a secret under a misspelt key is still a secret.
bool is_secret_key(std::string_view key) {
    const std::string lower = infra::to_lower(key);
    // The same two names stand in `may_hold_secret`. A new secret field must be added to both, or
    // its value could appear in a fault text.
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

// Searches objects and arrays at any depth and stops at the first hit. It looks at keys alone, so
// a value in an array without keys does not count; `config_from_json` therefore asks after the
// records have become objects.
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

// For text that is already in memory; the unknown keys are found on the way and dropped.
error::Result<CorlenConfig> parse_config_toml(std::string_view text) {
    auto reading = parse_config_reading(text);
    if (!reading) {
        return std::unexpected(std::move(reading.error()));
    }
    return std::move(reading->config);
}

namespace {

error::Result<ConfigReading> parse_config_reading(std::string_view text) {
    // A secret can stand on the line a fault points at, continue a string there or be the value a
    // reason would quote; so a file that may hold one gets no line and no value in its fault text.
    const strict::Quote quote =
        may_hold_secret(text) ? strict::Quote::position_only : strict::Quote::source_and_values;
    // Both kinds of fault, broken syntax and a value of the wrong type or range, go out through
    // here, so neither can skip the choice made in `quote`.
    const auto fail = [&](const strict::ReadError& error) {
        return std::unexpected(error::AppError(error::InvalidConfig{
            "Failed to parse config: " + strict::describe(error, text, quote)}));
    };
    // Declared outside the try block because the typed read and the search for unknown keys both
    // need the parsed table afterwards.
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
    // Unknown keys are collected only once the record has been read, so a faulty file yields its
    // fault and no list.
    return ConfigReading{std::move(*config), unknown_keys(document)};
}

}  // namespace

// The root keys come before the first header, since TOML counts a key after a header as part of
// that table. An optional without a value gets no line and so reads back as absent.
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
    // TOML integers are signed 64-bit. The braces refuse a narrowing conversion, so a field
    // widened to an unsigned 64-bit type would stop the build here instead of wrapping.
    toml.line("mysql_port", std::int64_t{config.mysql_port});
    toml.line("mysql_user", config.mysql_user);
    toml.line("mysql_password", config.mysql_password);
    toml.line("auto_update_enabled", config.auto_update_enabled);
    toml.line("release_channel", config.release_channel);
    toml.line("deployment_mode", mode_text(config.deployment_mode));
    // Holds pointers to the optionals, so no string is copied; the loop writes those with a value,
    // in this order.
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
    // Without a daemon record not even the header is written, because an empty [daemon] table
    // would read back as a record of defaults.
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
    // A TOML header names its table from the root, so this one is not nested in the daemon tables
    // before it.
    toml.header("[lan]");
    toml.line("enabled", config.lan.enabled);
    toml.line("path", config.lan.path);
    toml.line("binlog_enabled", config.lan.binlog_enabled);
    return toml.text();
}

namespace {

// Every writer's last step: the values the write brings in hold to the rules, or nothing is
// written.
error::Result<void> write_checked(const std::optional<CorlenConfig>& stored,
                                  const CorlenConfig& next) {
    // The caller must hold the lock from before `stored` was read; otherwise the check could
    // compare with a record that another writer has since replaced.
    if (auto checked = check_new_values(stored, next); !checked) {
        return checked;
    }
    return write_locked(next);
}

// Empty only when the file cannot be read or parsed; a missing file gives the defaults. Using
// this, a writer can replace a broken file, which `update_config` refuses to do.
std::optional<CorlenConfig> stored_config() {
    auto loaded = load_config();
    return loaded ? std::optional(std::move(*loaded)) : std::nullopt;
}

}  // namespace

// Writes the whole record, so a change someone else stored after the caller read its copy is lost.
// `update_config` and `save_edited_config` are the ways to keep such changes.
error::Result<void> write_config(const CorlenConfig& config) {
    auto lock = lock_config();
    if (!lock) {
        return std::unexpected(std::move(lock.error()));
    }
    return write_checked(stored_config(), config);
}

// Changes the record as it stands in the file now. If the file does not read, `change` is not
// called; if `change` fails, nothing is written.
error::Result<CorlenConfig> update_config(const ConfigChange& change) {
    auto lock = lock_config();
    if (!lock) {
        return std::unexpected(std::move(lock.error()));
    }
    auto config = load_config();
    if (!config) {
        return config;
    }
    // `change` works on the record in place, so the state before it has to be copied first for the
    // check of new values.
    const CorlenConfig stored = *config;
    if (auto changed = change(*config); !changed) {
        return std::unexpected(std::move(changed.error()));
    }
    if (auto written = write_checked(stored, *config); !written) {
        return std::unexpected(std::move(written.error()));
    }
    return config;
}

// Unlike `update_config`, goes on when the file does not read: `rewrite` then gets an empty
// optional and has to supply a whole record by itself.
error::Result<CorlenConfig> rewrite_config(const ConfigRewrite& rewrite) {
    auto lock = lock_config();
    if (!lock) {
        return std::unexpected(std::move(lock.error()));
    }
    const std::optional<CorlenConfig> stored = stored_config();
    auto config = rewrite(stored);
    if (!config) {
        return config;
    }
    if (auto written = write_checked(stored, *config); !written) {
        return std::unexpected(std::move(written.error()));
    }
    return config;
}

namespace {

// The stored value gives way only to a value the edit changed.
template <class T>
void take_edit(T& stored, const T& base, const T& edited) {
    // With base 3306 and stored 3307, an edited 3306 leaves 3307 alone, while an edited 3310
    // replaces it. For an optional, clearing a value that the base had is an edit too and clears
    // the stored one.
    if (edited != base) {
        stored = edited;
    }
}

// Merged field by field, so someone who changes the interval does not undo an `enabled` that was
// stored in the meantime.
void take_schedule_edits(BackupSchedule& stored, const BackupSchedule& base,
                         const BackupSchedule& edited) {
    take_edit(stored.enabled, base.enabled, edited.enabled);
    take_edit(stored.interval_hours, base.interval_hours, edited.interval_hours);
    take_edit(stored.backup_type, base.backup_type, edited.backup_type);
    take_edit(stored.backup_time, base.backup_time, edited.backup_time);
}

void take_daemon_edits(std::optional<DaemonConfig>& stored, const std::optional<DaemonConfig>& base,
                       const std::optional<DaemonConfig>& edited) {
    // No daemon in the edit means removal only if the base had one. If the base had none either,
    // the edit did not touch it, and a daemon stored since then stays.
    if (!edited) {
        if (base) {
            stored.reset();
        }
        return;
    }
    // A record missing on either side is taken as the defaults. When the edit adds a daemon the
    // base lacked, just the fields that differ from the defaults count as edits, and the others
    // keep what is stored.
    DaemonConfig result = stored.value_or(default_daemon_config());
    const DaemonConfig from = base.value_or(default_daemon_config());
    take_edit(result.port, from.port, edited->port);
    take_edit(result.api_key, from.api_key, edited->api_key);
    take_schedule_edits(result.backup_schedule, from.backup_schedule, edited->backup_schedule);
    take_edit(result.telemetry_interval_minutes, from.telemetry_interval_minutes,
              edited->telemetry_interval_minutes);
    stored = std::move(result);
}

}  // namespace

// A three-way merge: `base` is what the editor started from, `edited` what came back, `stored`
// what the file holds now. The result starts as `stored`, so a field without a line here would
// lose its edits silently.
CorlenConfig apply_edits(const CorlenConfig& stored, const CorlenConfig& base,
                         const CorlenConfig& edited) {
    CorlenConfig result = stored;
    take_edit(result.hospital_code, base.hospital_code, edited.hospital_code);
    take_edit(result.server_ip, base.server_ip, edited.server_ip);
    take_edit(result.docker_compose_path, base.docker_compose_path, edited.docker_compose_path);
    take_edit(result.gcs_credentials_path, base.gcs_credentials_path, edited.gcs_credentials_path);
    take_edit(result.backup_enabled, base.backup_enabled, edited.backup_enabled);
    take_edit(result.telemetry_enabled, base.telemetry_enabled, edited.telemetry_enabled);
    take_edit(result.mysql_host, base.mysql_host, edited.mysql_host);
    take_edit(result.mysql_port, base.mysql_port, edited.mysql_port);
    take_edit(result.mysql_user, base.mysql_user, edited.mysql_user);
    take_edit(result.mysql_password, base.mysql_password, edited.mysql_password);
    take_edit(result.auto_update_enabled, base.auto_update_enabled, edited.auto_update_enabled);
    take_edit(result.release_channel, base.release_channel, edited.release_channel);
    take_edit(result.deployment_mode, base.deployment_mode, edited.deployment_mode);
    take_edit(result.jars_dir, base.jars_dir, edited.jars_dir);
    take_edit(result.jres_dir, base.jres_dir, edited.jres_dir);
    take_edit(result.native_logs_dir, base.native_logs_dir, edited.native_logs_dir);
    take_edit(result.tavo_data_path, base.tavo_data_path, edited.tavo_data_path);
    take_daemon_edits(result.daemon, base.daemon, edited.daemon);
    take_edit(result.lan.enabled, base.lan.enabled, edited.lan.enabled);
    take_edit(result.lan.path, base.lan.path, edited.lan.path);
    take_edit(result.lan.binlog_enabled, base.lan.binlog_enabled, edited.lan.binlog_enabled);
    return result;
}

// The merge runs inside `rewrite_config`, under the lock and against the record just read. Without
// a base there is nothing to compare with, and the edited record is stored whole.
error::Result<CorlenConfig> save_edited_config(const CorlenConfig& edited,
                                               const std::optional<CorlenConfig>& base) {
    return rewrite_config(
        [&](const std::optional<CorlenConfig>& stored) -> error::Result<CorlenConfig> {
            // A file that no longer reads is replaced by the page's whole record.
            CorlenConfig next = base && stored ? apply_edits(*stored, *base, edited) : edited;
            // Checks the merged record, not the submitted one, since the merge may have kept a
            // stored code that differs from the one on the page.
            if (auto kept = check_hospital_code_kept(stored, next); !kept) {
                return std::unexpected(std::move(kept.error()));
            }
            return next;
        });
}

// A configuration without a daemon still has a schedule, the default one, which is also where
// `change_backup_schedule` starts in that case.
BackupSchedule backup_schedule_in_effect(const CorlenConfig& config) {
    return config.daemon ? config.daemon->backup_schedule : default_backup_schedule();
}

// Changes the fields given and keeps the others; `backup_time` is not among those it can set. The
// result is the schedule as stored.
error::Result<BackupSchedule> change_backup_schedule(const BackupScheduleChange& change) {
    const auto updated = update_config([&](CorlenConfig& config) -> error::Result<void> {
        // Creates the daemon record when there is none, so a first change of the schedule also
        // writes a [daemon] table with default port and key.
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
    // The daemon is there on this path: the change above creates it where it is missing, and
    // `update_config` returns that same record.
    return updated->daemon->backup_schedule;
}

// A missing time becomes null here, where the TOML form drops the key; `read_schedule` takes both
// as absent.
nlohmann::ordered_json serialize_backup_schedule(const BackupSchedule& schedule) {
    nlohmann::ordered_json json;
    json["enabled"] = schedule.enabled;
    json["interval_hours"] = schedule.interval_hours;
    json["backup_type"] = schedule.backup_type;
    json["backup_time"] = infra::json_or_null(schedule.backup_time);
    return json;
}

// Carries the MySQL password and the daemon's key as they are, so the result must be handled with
// the same care as the file. Keys keep the order in which they are set here.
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
    // nlohmann::json turns a list of pairs that each begin with a string into an object, not an
    // array.
    json["lan"] = {{"enabled", config.lan.enabled},
                   {"path", config.lan.path},
                   {"binlog_enabled", config.lan.binlog_enabled}};
    return json;
}

namespace {

using Json = nlohmann::ordered_json;

// A record given as the array of its values becomes the object of its keys; values missing at
// the end leave their keys out, so they take their defaults. Other values stay as they are.
Read<void> to_object(Json& value, std::span<const std::string_view> keys,
                     std::string_view type_name) {
    // The place of a value decides its key, so the order of `keys` is part of the input format.
    // With three keys, an array of two values sets the first two, and one of four is a fault.
    if (!value.is_array()) {
        return {};
    }
    if (value.size() > keys.size()) {
        return std::unexpected(
            strict::plain_fault(fmt::format("invalid length {}, expected {} with {} elements",
                                            value.size(), type_name, keys.size()),
                                std::nullopt));
    }
    Json object = Json::object();
    for (std::size_t i = 0; i < value.size(); ++i) {
        object[std::string(keys[i])] = std::move(value[i]);
    }
    value = std::move(object);
    return {};
}

// The JSON form with every record as an object.
Read<Json> records_as_objects(Json json) {
    // Works from the outside in: "lan" and "daemon" can be looked up by name only after the root
    // has its keys, and the schedule only after the daemon has.
    if (auto root = to_object(json, k_config_keys, "struct CorlenConfig"); !root) {
        return std::unexpected(std::move(root.error()));
    }
    // A root that is neither array nor object, such as a number, goes back unchanged, and
    // `config_from_json` reports it through `require_table`.
    if (!json.is_object()) {
        return json;
    }
    if (auto lan = json.find("lan"); lan != json.end()) {
        if (auto read = to_object(*lan, k_lan_keys, "struct LanConfig"); !read) {
            return std::unexpected(std::move(read.error()));
        }
    }
    if (auto daemon = json.find("daemon"); daemon != json.end()) {
        if (auto read = to_object(*daemon, k_daemon_keys, "struct DaemonConfig"); !read) {
            return std::unexpected(std::move(read.error()));
        }
        // A daemon given as null or as some other plain value has no schedule to convert;
        // `read_config` judges it later.
        if (daemon->is_object()) {
            if (auto schedule = daemon->find("backup_schedule"); schedule != daemon->end()) {
                if (auto read = to_object(*schedule, k_schedule_keys, "struct BackupSchedule");
                    !read) {
                    return std::unexpected(std::move(read.error()));
                }
            }
        }
    }
    return json;
}

}  // namespace

// Accepts what `config_to_json` writes and also records given as arrays of their values. Keys
// unknown to the record are not reported here, unlike in the TOML reading.
error::Result<CorlenConfig> config_from_json(const nlohmann::ordered_json& given) {
    auto objects = records_as_objects(given);
    if (!objects) {
        // The faults made by `to_object` speak of lengths and type names alone, so this reason
        // needs no check for secrets.
        return std::unexpected(error::Json{objects.error().reason});
    }
    const Json& json = *objects;
    const auto root = strict::require_table(Value(json), "struct CorlenConfig");
    auto config = root ? read_config(*root) : std::unexpected(root.error());
    if (!config) {
        const strict::ReadError& fault = config.error();
        // One secret key anywhere in the input is enough to drop values from the fault text, even
        // if the fault is in another field. The search uses the converted form, where a password
        // given by position has its key.
        return std::unexpected(
            error::Json{holds_secret_key(json) ? fault.without_values : fault.reason});
    }
    return std::move(*config);
}

}  // namespace corlen::config
