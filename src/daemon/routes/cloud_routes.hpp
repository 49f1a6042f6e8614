// The routes that read and write the hospital's documents in the cloud: the alerts with their
// acknowledgement, and the settings pull. Each loads the configuration at every request and
// answers 412 "Hospital code not configured" before any cloud call when the code is empty. An
// alert id goes to the firestore module, whose check of document path segments refuses a crafted
// one before any request.
// Handlers keep no state; safe from any thread.
#pragma once

#include "daemon/http/message.hpp"
#include "daemon/http/router.hpp"

namespace corlen::daemon {

// GET "/api/alerts": per alert document {"id", "fields"} with the fields as the database keeps
// them, in the database's order.
[[nodiscard]] http::Response route_alerts(const RouteInput& input);

// POST "/api/alerts/:id/ack": {"ok":true}.
[[nodiscard]] http::Response route_ack_alert(const RouteInput& input);

// POST "/api/pull": {"hospital_info": HospitalInfo}.
[[nodiscard]] http::Response route_pull_settings(const RouteInput& input);

}  // namespace corlen::daemon
