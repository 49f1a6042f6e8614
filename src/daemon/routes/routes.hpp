// The route table of the daemon's HTTP API.
#pragma once

#include <vector>

#include "daemon/http/router.hpp"

namespace corlen::daemon {

// Every route in the order of registration; all but "/api/health" need the API key.
[[nodiscard]] std::vector<Route> api_routes();

}  // namespace corlen::daemon
