#include "daemon/routes/update_routes.hpp"

#include "daemon/http/answers.hpp"
#include "daemon/routes/request_bodies.hpp"
#include "infra/json.hpp"
#include "releases/pull.hpp"
#include "releases/update_check.hpp"
#include "services/native/native.hpp"

namespace corlen::daemon {

http::Response docker_update_result_response(
    const error::Result<docker_update::DockerUpdateResult>& result) {
    return result_answer(result, [](const auto& done) { return docker_update::to_json(done); });
}

http::Response route_check_updates(const RouteInput&) {
    return result_answer(releases::find_service_updates(), [](const auto& found) {
        return infra::json_array(found, releases::serialize_service_update_info);
    });
}

http::Response route_update_service(const RouteInput& input) {
    return with_body(input, deserialize_update_request, [&](const UpdateRequest& request) {
        return docker_update_result_response(
            docker_update::update_service_image(input.param("service"), request.tag));
    });
}

http::Response route_rollback_service(const RouteInput& input) {
    return docker_update_result_response(
        docker_update::rollback_service_image(input.param("service")));
}

http::Response route_pull_jars(const RouteInput& input) {
    return with_body(input, deserialize_pull_jars_request, [](const PullJarsRequest& request) {
        return json_answer(releases::serialize_pull_all_result(releases::pull_service_jars(
            request.services.value_or(services::native::native_service_names()))));
    });
}

http::Response route_jar_updates(const RouteInput&) {
    return result_answer(releases::find_jar_updates(services::native::native_service_names()),
                         [](const auto& found) {
                             return infra::json_array(found, releases::serialize_jar_update_check);
                         });
}

}  // namespace corlen::daemon
