/*
 * Passes the service name from the path, and for a log the wanted range, to the services module
 * and answers with its result. Start, stop and restart have no value to show, so they call
 * `result_answer` without a converter; the listing and the log give one.
 */
#include "daemon/routes/service_routes.hpp"

#include "daemon/http/answers.hpp"
#include "infra/json.hpp"
#include "services/control.hpp"
#include "services/listing.hpp"
#include "services/logs.hpp"

namespace corlen::daemon {

std::vector<QueryField> service_logs_query() {
    using enum QueryKind;
    // The kinds match the types that `route_service_logs` reads: unsigned for "tail", signed for
    // the two time limits.
    return {{"tail", unsigned_integer}, {"since", signed_integer}, {"until", signed_integer}};
}

http::Response route_list_services(const RouteInput&) {
    return result_answer(services::list_services(), [](const auto& listed) {
        return infra::json_array(listed,
                                 [](const auto& service) { return services::to_json(service); });
    });
}

http::Response route_start_service(const RouteInput& input) {
    return result_answer(services::start_service_by_name(input.param("name")));
}

http::Response route_stop_service(const RouteInput& input) {
    return result_answer(services::stop_service_by_name(input.param("name")));
}

http::Response route_restart_service(const RouteInput& input) {
    return result_answer(services::restart_service_by_name(input.param("name")));
}

http::Response route_service_logs(const RouteInput& input) {
    // Only a missing "tail" becomes 200; "tail=0" is a value and is passed on as 0. Missing
    // "since" and "until" stay empty.
    const auto logs = services::fetch_service_logs(
        input.param("name"),
        query_value<std::uint64_t>(input.query, "tail").value_or(k_default_log_tail),
        query_value<std::int64_t>(input.query, "since"),
        query_value<std::int64_t>(input.query, "until"));
    return result_answer(logs, [](const std::string& text) {
        return nlohmann::ordered_json{{"logs", text}};
    });
}

}  // namespace corlen::daemon
