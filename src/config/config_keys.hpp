// The keys of the configuration's records, and those of a parsed configuration file that no
// setting reads. Internal to the config module.
//
// Constants and pure functions over a document the caller owns; safe from any thread.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include <toml++/toml.h>

namespace corlen::config {

// The keys of each record, in declaration order.
inline constexpr std::array<std::string_view, 19> k_config_keys = {"hospital_code",
                                                                   "server_ip",
                                                                   "docker_compose_path",
                                                                   "gcs_credentials_path",
                                                                   "backup_enabled",
                                                                   "telemetry_enabled",
                                                                   "mysql_host",
                                                                   "mysql_port",
                                                                   "mysql_user",
                                                                   "mysql_password",
                                                                   "auto_update_enabled",
                                                                   "release_channel",
                                                                   "deployment_mode",
                                                                   "jars_dir",
                                                                   "jres_dir",
                                                                   "native_logs_dir",
                                                                   "tavo_data_path",
                                                                   "daemon",
                                                                   "lan"};
inline constexpr std::array<std::string_view, 4> k_daemon_keys = {
    "port", "api_key", "backup_schedule", "telemetry_interval_minutes"};
inline constexpr std::array<std::string_view, 4> k_schedule_keys = {"enabled", "interval_hours",
                                                                    "backup_type", "backup_time"};
inline constexpr std::array<std::string_view, 3> k_lan_keys = {"enabled", "path", "binlog_enabled"};

// The keys and tables of `document` that no setting of the configuration reads, in the file's
// order: a key as its dotted name below its tables ("api-key", "daemon.api-key"), a table in
// brackets ("[deamon]"), an array of tables in double brackets. A name that is no bare key is
// quoted, its control characters escaped; one longer than 64 bytes is cut ("…").
[[nodiscard]] std::vector<std::string> unknown_keys(const toml::table& document);

}  // namespace corlen::config
