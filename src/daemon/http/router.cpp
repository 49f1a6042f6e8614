/*
 * Chooses a route for each request and runs its handler in two steps. `admit` works from the
 * request head alone: it returns either a finished answer or a continuation to be called with the
 * body, which leads to `run`. Patterns, route names and immediate work are prepared once in the
 * constructor and only read afterwards, by index into the route list. Handlers wrap a `Work`, run
 * on the spot or on a pool, and `answer_of` turns its exceptions into an answer. Cross-origin
 * headers are added once on either way out, by the `answer` function or by the wrapped responder
 * in `run`.
 */
#include "daemon/http/router.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "daemon/http/answers.hpp"
#include "daemon/http/auth.hpp"
#include "infra/json.hpp"
#include "infra/logging.hpp"
#include "infra/text.hpp"

namespace corlen::daemon {
namespace {

constexpr std::string_view k_target = "tavo_corlen::daemon";

// The segments are views into `path`, which must outlive them. Empty ones are kept, so "/a/" gives
// "a" and "" and differs from "/a", while "/" gives one empty segment. A target such as "*" gives
// none.
std::vector<std::string_view> split_path(std::string_view path) {
    std::vector<std::string_view> segments;
    if (!path.starts_with('/')) {
        return segments;
    }
    path.remove_prefix(1);
    while (true) {
        const auto slash = path.find('/');
        segments.push_back(path.substr(0, slash));
        if (slash == std::string_view::npos) {
            return segments;
        }
        path.remove_prefix(slash + 1);
    }
}

bool is_param(std::string_view segment) {
    return segment.starts_with(':');
}

// Permissive cross-origin headers on every answer.
void add_cross_origin(http::Response& response, bool preflight) {
    response.headers.reserve(response.headers.size() + 3);
    response.add_header("access-control-allow-origin", "*");
    response.add_header("vary",
                        "origin, access-control-request-method, access-control-request-headers");
    if (preflight) {
        response.add_header("access-control-allow-methods", "*");
        response.add_header("access-control-allow-headers", "*");
    } else {
        response.add_header("access-control-expose-headers", "*");
    }
}

Admission answer(http::Response response) {
    add_cross_origin(response, false);
    return Admission{std::move(response), std::nullopt, nullptr};
}

// "application/json", or an application type with the JSON suffix ("application/problem+json").
bool names_json(std::optional<std::string_view> content_type) {
    if (!content_type) {
        return false;
    }
    // Parameters are cut off and letter case is dropped: "Application/JSON; charset=utf-8" is
    // compared as "application/json".
    const std::string mime =
        infra::to_lower(infra::trim(content_type->substr(0, content_type->find(';'))));
    const auto slash = mime.find('/');
    if (slash == std::string::npos || mime.substr(0, slash) != "application") {
        return false;
    }
    const std::string_view subtype = std::string_view(mime).substr(slash + 1);
    // "+json" is itself five characters long, so the size test refuses a suffix with nothing
    // before it.
    return subtype == "json" || (subtype.ends_with("+json") && subtype.size() > 5);
}

// nlohmann's messages begin with "[json.exception.parse_error.101] ", which says nothing here.
std::string without_exception_tag(std::string text) {
    if (text.starts_with("[json.exception.")) {
        const auto end = text.find("] ");
        if (end != std::string::npos) {
            text.erase(0, end + 2);
        }
    }
    return text;
}

// Whether `text` opens more than `limit` arrays and objects inside each other, found without
// parsing it: the parser would build every level before it could refuse.
bool nests_deeper(std::string_view text, std::size_t limit) {
    // Brackets inside strings do not count, and an escaped quote does not end a string:
    // {"a":"\"[["} has depth 1. With a limit of 2, "[[[" is refused at its third bracket.
    std::size_t depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (const char c : text) {
        if (in_string) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > limit) {
                // Returning at once leaves the rest of a deep body unread.
                return true;
            }
        } else if ((c == ']' || c == '}') && depth > 0) {
            // The guard on `depth` keeps a stray closing bracket from wrapping the unsigned count.
            // Mismatched pairs are left for the parser to refuse.
            --depth;
        }
    }
    return false;
}

struct PoolRequest {
    RouteInput input;
    Responder respond;
};

}  // namespace

// The view points into this input and lasts no longer than it; an unknown name gives an empty
// view.
std::string_view RouteInput::param(std::string_view name) const {
    for (const auto& [key, value] : params) {
        if (key == name) {
            return value;
        }
    }
    return {};
}

// Gathers routes with the same path into one pattern, so that a wrong method can be told from an
// unknown path. `m_names` and `m_immediate` run parallel to `m_routes`, and `m_immediate` points
// into the handlers stored there, so the routes must not change after construction.
Router::Router(std::shared_ptr<const DaemonState> state, std::vector<Route> routes)
    : m_state(std::move(state)), m_routes(std::move(routes)) {
    for (std::size_t i = 0; i < m_routes.size(); ++i) {
        const Route& route = m_routes[i];
        // Segments are compared as text, parameter names included: "/a/:id" and "/a/:name" become
        // two patterns, of which `match` keeps the first. Routes sharing a path must therefore
        // spell its parameters alike.
        auto pattern = std::ranges::find_if(
            m_patterns, [&](const Pattern& p) { return p.segments == split_path(route.path); });
        if (pattern == m_patterns.end()) {
            pattern = m_patterns.insert(m_patterns.end(), Pattern{split_path(route.path), {}, {}});
        }
        pattern->routes.push_back(i);
        m_names.push_back(fmt::format("{} {}", route.method, route.path));
        // Only a handler made by `at_once` holds an `ImmediateWork`. A route that takes a body is
        // left out, because `admit` runs this work before any body has been read.
        const auto* immediate = route.handler.target<ImmediateWork>();
        m_immediate.push_back(
            immediate != nullptr && route.body == BodyInput::none ? &immediate->work : nullptr);
        // Routes for GET and POST on one path give "GET,HEAD,POST", as `admit` serves HEAD through
        // the GET route.
        pattern->allow += fmt::format("{}{}{}", pattern->allow.empty() ? "" : ",", route.method,
                                      route.method == "GET" ? ",HEAD" : "");
    }
}

const Router::Pattern* Router::match(const std::vector<std::string_view>& segments) const {
    const Pattern* best = nullptr;
    for (const Pattern& pattern : m_patterns) {
        if (pattern.segments.size() != segments.size()) {
            continue;
        }
        bool matches = true;
        for (std::size_t i = 0; i < segments.size() && matches; ++i) {
            // A parameter takes any segment but an empty one. Literals are compared with the
            // segment still percent-encoded, so "%61" does not match "a".
            matches = is_param(pattern.segments[i]) ? !segments[i].empty()
                                                    : pattern.segments[i] == segments[i];
        }
        // A literal segment wins over a parameter at the first place where two patterns differ.
        const auto more_literal = [&] {
            // False sorts before true, so the literal comes first. For "/a/b/c", the pattern
            // "/a/b/:y" beats "/a/:x/c" because its second segment is literal. On a tie the
            // earlier pattern stays.
            const auto kind = [](std::string_view s) { return is_param(s); };
            return std::ranges::lexicographical_compare(pattern.segments, best->segments,
                                                        std::less<>{}, kind, kind);
        };
        if (matches && (best == nullptr || more_literal())) {
            best = &pattern;
        }
    }
    return best;
}

Admission Router::admit(const http::Request& request) const {
    // Browsers send a preflight without credentials, so it is answered before the key check,
    // whatever its path.
    if (request.method == "OPTIONS") {
        http::Response response = http::empty_response(200);
        add_cross_origin(response, true);
        return Admission{std::move(response), std::nullopt, nullptr};
    }
    // The key comes before the path, so a caller refused here gets no hint whether the route
    // exists.
    if (auto refused = require_api_key(m_state->api_key, request)) {
        return answer(std::move(*refused));
    }
    const std::vector<std::string_view> segments = split_path(request.path);
    const Pattern* pattern = match(segments);
    if (pattern == nullptr) {
        return answer(http::empty_response(404));
    }
    // The first route in declaration order that fits wins, which for HEAD may be the GET route.
    const auto chosen = std::ranges::find_if(pattern->routes, [&](std::size_t index) {
        const std::string_view method = m_routes[index].method;
        return method == request.method || (request.method == "HEAD" && method == "GET");
    });
    if (chosen == pattern->routes.end()) {
        http::Response response = http::empty_response(405);
        response.add_header("allow", pattern->allow);
        return answer(std::move(response));
    }
    const Route& route = m_routes[*chosen];

    RouteInput input{m_state, {}, {}, nullptr, {}};
    for (std::size_t i = 0; i < segments.size(); ++i) {
        if (is_param(pattern->segments[i])) {
            const std::string_view name = pattern->segments[i].substr(1);
            // Decoding follows the split, so an encoded slash stays inside its parameter: "a%2Fb"
            // arrives as "a/b". Text that is not UTF-8 is refused here, whereas in query values it
            // is replaced.
            std::string value = infra::percent_decode(segments[i]);
            if (!infra::is_valid_utf8(value)) {
                return answer(http::text_response(
                    400, fmt::format("Invalid URL: Invalid UTF-8 in `{}`", name)));
            }
            input.params.emplace_back(name, std::move(value));
        }
    }
    auto query = read_query(request.query, route.query);
    if (!query) {
        return answer(http::text_response(
            400, fmt::format("Failed to deserialize query string: {}", query.error())));
    }
    input.query = std::move(*query);
    // Immediate work finishes on the calling thread and needs no continuation. The route name is
    // set first because `answer_of` logs it.
    if (const Work* work = m_immediate[*chosen]) {
        input.route = m_names[*chosen];
        return answer(answer_of(*work, input));
    }
    std::optional<std::size_t> body_limit;
    // The content type is judged from the head, so a wrong one gets its 415 without the body being
    // read.
    if (route.body == BodyInput::json) {
        if (!names_json(request.header("content-type"))) {
            return answer(
                http::text_response(415, "Expected request with `Content-Type: application/json`"));
        }
        body_limit = k_json_body_limit;
    }
    // The shared pointer keeps the router and its routes alive until the body arrives, which
    // requires the router itself to be owned by a `std::shared_ptr`. The continuation moves its
    // input out, so it may be called only once.
    return Admission{std::nullopt, body_limit,
                     [self = shared_from_this(), index = *chosen, input = std::move(input)](
                         BodyResult body, Responder respond) mutable {
                         self->run(index, std::move(input), std::move(body), std::move(respond));
                     }};
}

void Router::run(std::size_t index, RouteInput input, BodyResult body, Responder respond) const {
    const Route& route = m_routes[index];
    // The headers are added inside the responder, so they also reach an answer that a handler
    // gives later from another thread.
    Responder answer([respond = std::move(respond)](http::Response response) mutable {
        add_cross_origin(response, false);
        respond(std::move(response));
    });
    if (route.body == BodyInput::json) {
        // A failed body matters only to JSON routes; for others `body` is not looked at.
        if (!body) {
            const bool too_large = body.error().kind == BodyError::Kind::too_large;
            answer(http::text_response(
                too_large ? 413 : 400,
                fmt::format("Failed to buffer the request body: {}",
                            too_large ? "length limit exceeded" : body.error().reason)));
            return;
        }
        if (nests_deeper(*body, k_json_body_max_depth)) {
            answer(http::text_response(
                400, fmt::format("Failed to parse the request body as JSON: nested deeper than {} "
                                 "levels",
                                 k_json_body_max_depth)));
            return;
        }
        auto json = infra::parse_json_strict(*body);
        if (!json) {
            const auto* json_error = json.error().get_if<error::Json>();
            const std::string reason = without_exception_tag(
                json_error ? json_error->description : error::app_error_display(json.error()));
            // Well-formed JSON that the strict reader refuses holds a member twice.
            if (nlohmann::ordered_json::accept(*body)) {
                answer(body_type_rejection(reason));
            } else {
                // nlohmann's message quotes the text last read, which can be long, so the echo is
                // cut to `k_max_echo_bytes`.
                answer(
                    error_text(400, fmt::format("Failed to parse the request body as JSON: {}",
                                                infra::shorten_middle(reason, k_max_echo_bytes))));
            }
            return;
        }
        input.body = std::move(*json);
    }
    input.route = m_names[index];
    try {
        // The input is moved away here, so the log line below takes the name from `m_names`.
        route.handler(std::move(input), std::move(answer));
    } catch (const std::exception& failure) {
        // The responder went with the unwinding and answered.
        infra::log::error(k_target, "{} failed: {}", m_names[index], failure.what());
    }
}

// Reached through `run`, for routes that take a body; without one, `admit` calls the work
// directly.
void ImmediateWork::operator()(RouteInput input, Responder respond) const {
    respond(answer_of(work, input));
}

// A named type rather than a lambda, so that the router's constructor can recognise it with
// `target`.
Handler at_once(Work work) {
    return ImmediateWork{std::move(work)};
}

// The pool is held by reference and must outlive the handler.
Handler on_pool(infra::BlockingPool& pool, Work work) {
    return [&pool, work = std::move(work)](RouteInput input, Responder respond) {
        // Shared with the job, so a refused one can still be answered.
        auto request = std::make_shared<PoolRequest>(std::move(input), std::move(respond));
        // A refused job must never run later, or the request would be answered twice.
        if (!pool.try_submit(
                [work, request] { request->respond(answer_of(work, request->input)); })) {
            request->respond(http::text_response(
                503, "The daemon is busy with too many requests. Try again later."));
        }
    };
}

// Both failures are logged and end in the same general answer, so the exception's text stays in
// the log and nothing thrown by the work reaches the pool's thread.
http::Response answer_of(const Work& work, const RouteInput& input) {
    try {
        return work(input);
    } catch (const std::exception& failure) {
        infra::log::error(k_target, "{} failed: {}", input.route, failure.what());
    } catch (...) {
        infra::log::error(k_target, "{} failed with an unknown exception", input.route);
    }
    return internal_failure();
}

}  // namespace corlen::daemon
