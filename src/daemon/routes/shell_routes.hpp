// The remote-shell routes: run one checked command, read the audit trail, read the allow-list.
// The checks, the run (bounded in time and output) and the audit with passwords masked are the
// remote_shell module's; a refused command is neither run nor audited.
// Handlers keep no state; safe from any thread.
#pragma once

#include "daemon/http/message.hpp"
#include "daemon/http/router.hpp"

namespace corlen::daemon {

// POST "/api/exec" with `ExecRequest`: the `ShellResult`, whatever its exit code.
[[nodiscard]] http::Response route_exec(const RouteInput& input);

// GET "/api/exec/history": the audit entries, newest first.
[[nodiscard]] http::Response route_exec_history(const RouteInput& input);

// GET "/api/exec/allowed": the allowed command prefixes in the list's order.
[[nodiscard]] http::Response route_exec_allowed(const RouteInput& input);

}  // namespace corlen::daemon
