// The desktop's configuration commands: the record of `corlen.toml` in its JSON form, a changed
// record written back, and the deployment mode's display name.
//
// Each decodes its arguments before any work and answers once. None keeps state; each may run on
// any thread, and calls may overlap: writes take turns through the configuration lock.
#pragma once

#include "commands/conventions.hpp"
#include "config/config.hpp"

namespace corlen::commands {

// No arguments. The whole record (`config::config_to_json`), the defaults when there is no file;
// the display text of a load error.
[[nodiscard]] Answer get_config(const Arguments& args);

// `config` (the record, object or array form), `base` (optional record: the record as the page
// loaded it), saved by `config::save_edited_config`: with `base`, only the values the page changed
// replace the stored ones, so a change another front end saved meanwhile stays; without it the
// record replaces the stored one whole. Values the configuration's rules refuse, and a stored
// hospital code changed or cleared, are refused, nothing written. When this account cannot write
// the configuration directory (a new machine), it is first prepared with root's rights
// (`platform::prepare_config_dir`). Answers null, or the line saying how the directory was
// prepared (a JSON text), or the argument error, or the sentence of a failed preparation, or the
// display text of the failure.
[[nodiscard]] Answer save_config(const Arguments& args);

// No arguments. "Docker" or "Native"; the display text of a load error.
[[nodiscard]] Answer get_deployment_mode(const Arguments& args);

}  // namespace corlen::commands
