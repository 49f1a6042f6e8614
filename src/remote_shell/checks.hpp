// The checks `validate_shell_command` makes, for `run_shell_command`, which runs the command they
// have trimmed. Internal to the remote shell. Pure functions; safe from any thread.
#pragma once

#include <string_view>

#include "error/error.hpp"
#include "remote_shell/shell.hpp"

namespace corlen::remote_shell {

// `command` trimmed (`infra::trim`; a view into `command`) when it passes every check of
// `validate_shell_command`; otherwise its errors, with each text of `hidden` masked in them.
[[nodiscard]] error::Result<std::string_view> checked_command(std::string_view command,
                                                              HiddenTexts hidden);

}  // namespace corlen::remote_shell
