#include "daemon/http/router.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "daemon/http/answers.hpp"
#include "daemon/http/auth.hpp"
#include "infra/json.hpp"
#include "infra/text.hpp"

namespace corlen::daemon {
namespace {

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
    const std::string mime =
        infra::to_lower(infra::trim(content_type->substr(0, content_type->find(';'))));
    const auto slash = mime.find('/');
    if (slash == std::string::npos || mime.substr(0, slash) != "application") {
        return false;
    }
    const std::string_view subtype = std::string_view(mime).substr(slash + 1);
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

}  // namespace

std::string_view RouteInput::param(std::string_view name) const {
    for (const auto& [key, value] : params) {
        if (key == name) {
            return value;
        }
    }
    return {};
}

Router::Router(std::shared_ptr<const DaemonState> state, std::vector<Route> routes)
    : m_state(std::move(state)), m_routes(std::move(routes)) {
    for (std::size_t i = 0; i < m_routes.size(); ++i) {
        const Route& route = m_routes[i];
        auto pattern = std::ranges::find_if(
            m_patterns, [&](const Pattern& p) { return p.segments == split_path(route.path); });
        if (pattern == m_patterns.end()) {
            pattern = m_patterns.insert(m_patterns.end(), Pattern{split_path(route.path), {}, {}});
        }
        pattern->routes.push_back(i);
        pattern->allow += fmt::format("{}{}{}", pattern->allow.empty() ? "" : ",", route.method,
                                      route.method == "GET" ? ",HEAD" : "");
    }
}

const Router::Pattern* Router::match(std::string_view path) const {
    const std::vector<std::string_view> segments = split_path(path);
    const Pattern* best = nullptr;
    for (const Pattern& pattern : m_patterns) {
        if (pattern.segments.size() != segments.size()) {
            continue;
        }
        bool matches = true;
        for (std::size_t i = 0; i < segments.size() && matches; ++i) {
            matches = is_param(pattern.segments[i]) ? !segments[i].empty()
                                                    : pattern.segments[i] == segments[i];
        }
        // A literal segment wins over a parameter at the first place where two patterns differ.
        const auto more_literal = [&] {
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
    if (request.method == "OPTIONS") {
        http::Response response = http::empty_response(200);
        add_cross_origin(response, true);
        return Admission{std::move(response), std::nullopt, nullptr};
    }
    if (auto refused = require_api_key(m_state->api_key, request)) {
        return answer(std::move(*refused));
    }
    const Pattern* pattern = match(request.path);
    if (pattern == nullptr) {
        return answer(http::empty_response(404));
    }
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

    RouteInput input{m_state, {}, {}, nullptr};
    const std::vector<std::string_view> segments = split_path(request.path);
    for (std::size_t i = 0; i < segments.size(); ++i) {
        if (is_param(pattern->segments[i])) {
            const std::string_view name = pattern->segments[i].substr(1);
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
    std::optional<std::size_t> body_limit;
    if (route.body == BodyInput::json) {
        if (!names_json(request.header("content-type"))) {
            return answer(
                http::text_response(415, "Expected request with `Content-Type: application/json`"));
        }
        body_limit = k_json_body_limit;
    }
    return Admission{
        std::nullopt, body_limit,
        [self = shared_from_this(), &route, input = std::move(input)](BodyResult body) mutable {
            return self->run(route, std::move(input), std::move(body));
        }};
}

http::Response Router::run(const Route& route, RouteInput input, BodyResult body) const {
    http::Response response = [&] {
        if (route.body == BodyInput::json) {
            if (!body) {
                const bool too_large = body.error().kind == BodyError::Kind::too_large;
                return http::text_response(
                    too_large ? 413 : 400,
                    fmt::format("Failed to buffer the request body: {}",
                                too_large ? "length limit exceeded" : body.error().reason));
            }
            auto json = infra::parse_json_strict(*body);
            if (!json) {
                const auto* json_error = json.error().get_if<error::Json>();
                const std::string reason = without_exception_tag(
                    json_error ? json_error->description : error::app_error_display(json.error()));
                // Well-formed JSON that the strict reader refuses holds a member twice.
                if (nlohmann::ordered_json::accept(*body)) {
                    return body_type_rejection(reason);
                }
                return http::text_response(
                    400, fmt::format("Failed to parse the request body as JSON: {}", reason));
            }
            input.body = std::move(*json);
        }
        try {
            return route.handler(input);
        } catch (const std::exception& failure) {
            return internal_error(failure.what());
        }
    }();
    add_cross_origin(response, false);
    return response;
}

}  // namespace corlen::daemon
