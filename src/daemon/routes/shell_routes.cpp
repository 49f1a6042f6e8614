/*
 * Runs a command taken from the JSON body and shows the audit trail and the allow-list. A body
 * that cannot be read is answered by `with_body` before the remote_shell module is called, so
 * nothing runs for it.
 */
#include "daemon/routes/shell_routes.hpp"

#include "daemon/http/answers.hpp"
#include "daemon/routes/request_bodies.hpp"
#include "infra/json.hpp"
#include "remote_shell/shell.hpp"

namespace corlen::daemon {

http::Response route_exec(const RouteInput& input) {
    return with_body(input, deserialize_exec_request, [](const ExecRequest& request) {
        return result_answer(remote_shell::run_shell_command(request.command),
                             [](const auto& result) { return remote_shell::to_json(result); });
    });
}

http::Response route_exec_history(const RouteInput&) {
    return result_answer(remote_shell::list_audit_entries(), [](const auto& entries) {
        return infra::json_array(entries, [](const auto& entry) { return config::to_json(entry); });
    });
}

http::Response route_exec_allowed(const RouteInput&) {
    // The list is fixed in the program.
    static const http::Response answer = json_answer(remote_shell::allowed_shell_commands());
    // Returns a copy of the answer made at the first call.
    return answer;
}

}  // namespace corlen::daemon
