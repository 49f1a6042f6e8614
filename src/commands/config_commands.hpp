// The desktop's configuration commands: the record of `corlen.toml` in its JSON form, a changed
// record written back, and the deployment mode's display name.
//
// Each decodes its arguments before any work and answers once. None keeps state; each may run on
// any thread, and calls may overlap: writes take turns through the configuration lock.
#pragma once

#include <optional>

#include "commands/conventions.hpp"
#include "config/config.hpp"
#include "error/error.hpp"

namespace corlen::commands {

// No arguments. The whole record (`config::config_to_json`), the defaults when there is no file;
// the display text of a load error.
[[nodiscard]] Answer get_config(const Arguments& args);

// `config` (the record, object or array form), `base` (optional record: the record as the page
// loaded it). With `base`, only the values the page changed replace the stored ones
// (`config::apply_edits`), so a change another front end saved meanwhile stays; without it the
// record replaces the stored one whole. Both under the configuration lock. Values the save would
// bring in that other parts of the program refuse are refused first (`check_new_values`), nothing
// written. Answers null, or the argument error, or the display text of the failure.
[[nodiscard]] Answer save_config(const Arguments& args);

// No arguments. "Docker" or "Native"; the display text of a load error.
[[nodiscard]] Answer get_deployment_mode(const Arguments& args);

// Fails with `Validation` for the first value of `next` that differs from `stored` (every value,
// when there is no stored record) and that would break a later step:
// - a hospital code when `stored` has one (it is set once), or one that cannot be one name in
//   backup paths and cloud document paths;
// - a server IP that is not an IPv4 or IPv6 address (the HTTPS set-up needs one);
// - a MySQL or daemon API port of 0;
// - a daily backup time that the daemon's scheduler cannot read;
// - scheduled backups on with neither a daily time nor an interval of at least one hour.
// Empty hospital code and server IP mean "not configured" and pass.
[[nodiscard]] error::Result<void> check_new_values(
    const std::optional<config::CorlenConfig>& stored, const config::CorlenConfig& next);

}  // namespace corlen::commands
