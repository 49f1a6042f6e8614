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
#include "infra/blocking_pool.hpp"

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
    std::string_view route;       // "GET /api/services/:name/logs", for the log

    // The value of path parameter `name`; empty when the route has none of that name.
    [[nodiscard]] std::string_view param(std::string_view name) const;
};

// A route's work: reads its input and answers.
using Work = std::function<http::Response(const RouteInput&)>;

// Answers through the responder, once, from any thread. Called on a connection's task, so it must
// not block: work that may goes to other threads.
using Handler = std::function<void(RouteInput, Responder)>;

// The handler `at_once` makes. A route without a body whose handler is one is answered while its
// head is admitted: no work is handed out, and the answer is written without a hand-off.
struct ImmediateWork {
    Work work;
    void operator()(RouteInput input, Responder respond) const;
};

// A handler that does `work` on the connection's task, without a hand-off to other threads: for
// work that never waits on anything but memory and a small local file.
[[nodiscard]] Handler at_once(Work work);

// A handler that does `work` on `pool`, where it may call out and take its time. While every
// thread of the pool is busy and its queue is full, it answers 503 at once.
[[nodiscard]] Handler on_pool(infra::BlockingPool& pool, Work work);

// The answer of `work` to `input`; `internal_failure()` when it throws, whose text goes to the
// log only.
[[nodiscard]] http::Response answer_of(const Work& work, const RouteInput& input);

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
// A JSON body nested deeper is refused with 400: no body of the API needs more than two levels.
inline constexpr std::size_t k_json_body_max_depth = 8;

class Router : public std::enable_shared_from_this<Router> {
  public:
    // Made with std::make_shared: the work it hands out keeps it alive.
    // `routes` in the order of registration; their `path` texts must outlive the router.
    Router(std::shared_ptr<const DaemonState> state, std::vector<Route> routes);

    // The cross-origin layer (OPTIONS answered at once), the key check, the route choice (404,
    // 405 with "allow") and the path and query input answer without the body; a route's content
    // type check too (415). Otherwise the work reads the JSON body (413, 400, 400 for syntax or
    // nesting, 422 for a duplicate member) and runs the handler. Every answer carries the
    // cross-origin headers.
    [[nodiscard]] Admission admit(const http::Request& request) const;

  private:
    struct Pattern {
        std::vector<std::string_view> segments;
        std::vector<std::size_t> routes;  // indices into m_routes, in registration order
        std::string allow;                // the methods the path serves: "GET,HEAD,PUT"
    };

    [[nodiscard]] const Pattern* match(const std::vector<std::string_view>& segments) const;
    void run(std::size_t route, RouteInput input, BodyResult body, Responder respond) const;

    // Constant after construction.
    std::shared_ptr<const DaemonState> m_state;
    std::vector<Route> m_routes;
    std::vector<std::string> m_names;      // "GET /api/health", one per route
    std::vector<const Work*> m_immediate;  // per route: the work answered at admission, or null
    std::vector<Pattern> m_patterns;
};

}  // namespace corlen::daemon
