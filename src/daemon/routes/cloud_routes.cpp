/*
 * Serves the alert list, the alert acknowledgement and the settings pull through one wrapper that
 * loads the configuration first. A handler's own work runs only once that load succeeded and the
 * hospital code is set. What the firestore module returns, a value or an error, becomes the
 * response through `result_answer`.
 */
#include "daemon/routes/cloud_routes.hpp"

#include "config/config.hpp"
#include "daemon/http/answers.hpp"
#include "firestore/queries.hpp"
#include "infra/json.hpp"

namespace corlen::daemon {
namespace {

using Json = nlohmann::ordered_json;

// `work` with the configuration of a configured hospital, or the answer that stops it.
template <class Work>
http::Response with_hospital(Work work) {
    const auto loaded = config::load_config();
    if (!loaded) {
        return error_answer(loaded.error());
    }
    if (loaded->hospital_code.empty()) {
        return http::text_response(412, "Hospital code not configured");
    }
    // `loaded` lives until `work` returns, so the handlers may take the configuration by reference
    // but must not keep that reference afterwards.
    return work(*loaded);
}

}  // namespace

http::Response route_alerts(const RouteInput&) {
    return with_hospital([](const config::CorlenConfig& config) {
        return result_answer(firestore::fetch_alert_documents(config), [](const auto& documents) {
            return infra::json_array(documents, [](const firestore::FirestoreDocument& document) {
                return Json{{"id", firestore::document_id(document)}, {"fields", document.fields}};
            });
        });
    });
}

http::Response route_ack_alert(const RouteInput& input) {
    // Capturing `input` by reference works because `with_hospital` calls the lambda before it
    // returns.
    return with_hospital([&](const config::CorlenConfig& config) {
        return result_answer(firestore::acknowledge_alert(config, input.param("id")));
    });
}

http::Response route_pull_settings(const RouteInput&) {
    return with_hospital([](const config::CorlenConfig& config) {
        return result_answer(firestore::fetch_hospital_info(config), [](const auto& info) {
            return Json{{"hospital_info", firestore::hospital_info_to_json(info)}};
        });
    });
}

}  // namespace corlen::daemon
