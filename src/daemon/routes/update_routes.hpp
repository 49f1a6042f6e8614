// The update and JAR routes: image updates with their check, rollback and the JAR pull of the
// native deployment with its check. The service and the tag go to the docker_update module, which
// takes only the known services and Docker's tag grammar before touching anything; JAR names go to
// the releases module, which takes only the native services.
// Handlers keep no state; safe from any thread. An update can take a minute or more: the answer
// waits for it.
#pragma once

#include "daemon/http/message.hpp"
#include "daemon/http/router.hpp"
#include "docker_update/update.hpp"
#include "error/error.hpp"

namespace corlen::daemon {

// 200 with the result as JSON, or the error answer: the one writer of update and rollback.
[[nodiscard]] http::Response docker_update_result_response(
    const error::Result<docker_update::DockerUpdateResult>& result);

// GET "/api/updates/check": the array of `ServiceUpdateInfo`.
[[nodiscard]] http::Response route_check_updates(const RouteInput& input);

// POST "/api/updates/:service" with `UpdateRequest`: the `DockerUpdateResult` (a rolled-back
// update included).
[[nodiscard]] http::Response route_update_service(const RouteInput& input);

// POST "/api/rollback/:service": the `DockerUpdateResult`.
[[nodiscard]] http::Response route_rollback_service(const RouteInput& input);

// POST "/api/jars/pull" with `PullJarsRequest`: the `PullAllResult`.
[[nodiscard]] http::Response route_pull_jars(const RouteInput& input);

// GET "/api/jars/updates": the array of `JarUpdateCheck` of every native service.
[[nodiscard]] http::Response route_jar_updates(const RouteInput& input);

}  // namespace corlen::daemon
