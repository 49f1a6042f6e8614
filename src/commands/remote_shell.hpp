// The desktop's remote shell commands: one checked diagnostic command run on the host, the audit
// log of earlier runs, and the allowed command prefixes. The checks, the run and the audit file
// are the remote shell module's, the same for every way in.
//
// Each answers once; failures (a refused command among them) answer the error's display text.
// No state is kept; two runs may go on at once.
#pragma once

#include "commands/conventions.hpp"

namespace corlen::commands {

// `command` (text): the `ShellResult` of `remote_shell::run_shell_command`, whatever the exit
// code; a refused command answers "Validation failed: <refusal>" and is not run.
[[nodiscard]] Answer execute_shell_command(const Arguments& args);

// The audit entries, newest first.
[[nodiscard]] Answer get_shell_audit_log(const Arguments& args);

// The allowed command prefixes in table order. Never fails.
[[nodiscard]] Answer get_allowed_shell_commands(const Arguments& args);

}  // namespace corlen::commands
