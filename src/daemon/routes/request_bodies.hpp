// The JSON request bodies of the API's routes and their readers. A body is an object with the
// members below (others ignored), or an array of the member values in this order. A reader fails
// with `Json` giving the reason: a missing member, a value of the wrong type, a wrong length.
//
// Pure functions; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/config.hpp"
#include "daemon/http/answers.hpp"
#include "daemon/http/router.hpp"
#include "error/error.hpp"

namespace corlen::daemon {

// POST "/api/backup": "type" required.
struct BackupRequest {
    std::string type;
};

// POST "/api/restore": "backup_id" (null counts as absent), then "latest" (may be left out,
// false; null refused).
struct RestoreRequest {
    std::optional<std::string> backup_id;
    bool latest = false;
};

// POST "/api/updates/:service": "tag" required.
struct UpdateRequest {
    std::string tag;
};

// POST "/api/jars/pull": "services" may be left out or null: every native service.
struct PullJarsRequest {
    std::optional<std::vector<std::string>> services;
};

// POST "/api/exec": "command" required.
struct ExecRequest {
    std::string command;
};

[[nodiscard]] error::Result<BackupRequest> deserialize_backup_request(
    const nlohmann::ordered_json& body);
// PUT "/api/backup/schedule": "enabled", "interval_hours" (0 to 4294967295), "backup_type", each
// optional (null counts as absent) but present in the array form.
[[nodiscard]] error::Result<config::BackupScheduleChange> deserialize_schedule_input(
    const nlohmann::ordered_json& body);
[[nodiscard]] error::Result<RestoreRequest> deserialize_restore_request(
    const nlohmann::ordered_json& body);
[[nodiscard]] error::Result<UpdateRequest> deserialize_update_request(
    const nlohmann::ordered_json& body);
[[nodiscard]] error::Result<PullJarsRequest> deserialize_pull_jars_request(
    const nlohmann::ordered_json& body);
[[nodiscard]] error::Result<ExecRequest> deserialize_exec_request(
    const nlohmann::ordered_json& body);

// `handle` of the route's body read by `read`, or 422 with the reader's reason.
template <class T, class Handle>
[[nodiscard]] http::Response with_body(const RouteInput& input,
                                       error::Result<T> (*read)(const nlohmann::ordered_json&),
                                       Handle handle) {
    const error::Result<T> request = read(input.body);
    if (!request) {
        const auto* json = request.error().template get_if<error::Json>();
        return body_type_rejection(json != nullptr ? json->description
                                                   : error::app_error_display(request.error()));
    }
    return handle(*request);
}

}  // namespace corlen::daemon
