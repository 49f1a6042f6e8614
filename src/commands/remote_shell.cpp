#include "commands/remote_shell.hpp"

#include "infra/json.hpp"
#include "remote_shell/shell.hpp"

namespace corlen::commands {

Answer execute_shell_command(const Arguments& args) {
    CORLEN_DECODE(command, args.text("command"));
    return encode_result(
        remote_shell::run_shell_command(*command),
        [](const remote_shell::ShellResult& result) { return remote_shell::to_json(result); },
        ErrorText::display);
}

Answer get_shell_audit_log(const Arguments& /*args*/) {
    return encode_result(
        remote_shell::list_audit_entries(),
        [](const auto& entries) {
            return infra::json_array(entries,
                                     [](const auto& entry) { return config::to_json(entry); });
        },
        ErrorText::display);
}

Answer get_allowed_shell_commands(const Arguments& /*args*/) {
    return encode(Json(remote_shell::allowed_shell_commands()));
}

}  // namespace corlen::commands
