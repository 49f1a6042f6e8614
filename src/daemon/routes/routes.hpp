// The route table of the daemon's HTTP API.
#pragma once

#include <vector>

#include "daemon/http/router.hpp"
#include "infra/blocking_pool.hpp"

namespace corlen::daemon {

// Every route in the order of registration; all but "/api/health" need the API key. Work that
// calls out, runs programs or waits on locks runs on `pool`, which must outlive the routes; work
// that reads memory or a small local file answers at once.
[[nodiscard]] std::vector<Route> api_routes(infra::BlockingPool& pool);

}  // namespace corlen::daemon
