// The frame of the daemon's HTTP API: the shared state, the rows of a route table, and the router
// that wraps every route in the cross-origin layer and the key check, answers unknown paths and
// methods, reads each route's input and runs its handler.
//
// Thread safety: a Router is immutable after construction; `admit` and the work it returns may
// run on many threads at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "daemon/http/message.hpp"
#include "daemon/http/request_input.hpp"
#include "daemon/http/server.hpp"

namespace corlen::daemon {

// Made once at start and shared read-only by the key check and every handler.
struct DaemonState {
    std::string api_key;  // empty: no key configured, every guarded route refused
    std::chrono::steady_clock::time_point started;
};

// What a handler is given besides the state.
struct RouteInput {
    std::shared_ptr<const DaemonState> state;
    std::vector<std::pair<std::string, std::string>> params;  // name (without ":"), decoded value
    QueryValues query;                                        // the route's fields that were given
    nlohmann::ordered_json body;  // the JSON body of a route that reads one; null otherwise

    // The value of path parameter `name`; empty when the route has none of that name.
    [[nodiscard]] std::string_view param(std::string_view name) const;
};

// Runs on the blocking pool: it may call out and take its time.
using Handler = std::function<http::Response(const RouteInput&)>;

enum class BodyInput { none, json };

struct Route {
    std::string_view method;  // "GET", "POST", "PUT"; GET routes also serve HEAD
    std::string_view path;    // segments, ":name" for a parameter: "/api/services/:name/start"
    Handler handler;
    std::vector<QueryField> query = {};
    BodyInput body = BodyInput::none;
};

// A JSON body longer than this is refused with 413.
inline constexpr std::size_t k_json_body_limit = 2 * 1024 * 1024;

class Router : public std::enable_shared_from_this<Router> {
  public:
    // Made with std::make_shared: the work it hands out keeps it alive.
    // `routes` in the order of registration; their `path` texts must outlive the router.
    Router(std::shared_ptr<const DaemonState> state, std::vector<Route> routes);

    // The cross-origin layer (OPTIONS answered at once), the key check, the route choice (404,
    // 405 with "allow") and the path and query input answer without the body; a route's content
    // type check too (415). Otherwise the work reads the JSON body (413, 400, 400 for syntax, 422
    // for a duplicate member) and runs the handler. Every answer carries the cross-origin headers.
    [[nodiscard]] Admission admit(const http::Request& request) const;

  private:
    struct Pattern {
        std::vector<std::string_view> segments;
        std::vector<std::size_t> routes;  // indices into m_routes, in registration order
        std::string allow;                // the methods the path serves: "GET,HEAD,PUT"
    };

    [[nodiscard]] const Pattern* match(std::string_view path) const;
    [[nodiscard]] http::Response run(const Route& route, RouteInput input, BodyResult body) const;

    // Constant after construction.
    std::shared_ptr<const DaemonState> m_state;
    std::vector<Route> m_routes;
    std::vector<Pattern> m_patterns;
};

}  // namespace corlen::daemon
