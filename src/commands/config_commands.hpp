// The desktop's configuration commands: the record of `corlen.toml` in its JSON form, a changed
// record written back, and the deployment mode's display name.
//
// Each decodes its arguments before any work and answers once. None keeps state; each may run on
// any thread, and calls may overlap: writes take turns through the configuration lock.
#pragma once

#include <optional>
#include <string>

#include "commands/conventions.hpp"
#include "config/config.hpp"
#include "platform/system_service.hpp"

namespace corlen::commands {

// No arguments. The whole record (`config::config_to_json`), the defaults when there is no file;
// the text of `config_load_failure` for a load error.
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

// No arguments. "Docker" or "Native"; the text of `config_load_failure` for a load error.
[[nodiscard]] Answer get_deployment_mode(const Arguments& args);

// ---- for the commands that read or write the configuration directory

// Before the window writes into the configuration directory: where this account cannot use it (a
// new machine), it is prepared with root's rights (`platform::prepare_config_dir` for this
// program), and the line saying so is logged at `tavo_corlen::commands`. Answers that line, or
// absent when there was nothing to do; fails with the sentence of a failed preparation.
[[nodiscard]] platform::ServiceResult<std::optional<std::string>> prepare_config_folder();

// The answer for a configuration that did not load with `error`: the sentence of
// `platform::unreadable_config_text` where this account may not read it (never the system's bare
// "Permission denied"), else the error's text of `kind`.
[[nodiscard]] Answer config_load_failure(const error::AppError& error,
                                         ErrorText kind = ErrorText::display);

}  // namespace corlen::commands
