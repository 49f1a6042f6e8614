#include "commands/alert_commands.hpp"

#include "config/config.hpp"
#include "firestore/queries.hpp"
#include "infra/json.hpp"
#include "infra/logging.hpp"

namespace corlen::commands {
namespace {

constexpr std::string_view k_target = "tavo_corlen::commands";

}  // namespace

Answer get_alerts(const Arguments& /*args*/) {
    auto config = config::load_config();
    if (!config) {
        return fail(config.error(), ErrorText::user);
    }
    if (config->hospital_code.empty()) {
        return encode(Json::array());
    }
    auto documents = firestore::fetch_alert_documents(*config);
    if (!documents) {
        return fail(documents.error(), ErrorText::user);
    }
    return encode(infra::json_array(*documents, [](const auto& document) {
        return firestore::alert_to_json(firestore::alert_from_document(document));
    }));
}

Answer acknowledge_alert(const Arguments& args) {
    CORLEN_DECODE(id, args.text("alertId"));
    if (auto checked = check_document_id(*id, "alert id"); !checked) {
        return fail(checked.error(), ErrorText::user);
    }
    infra::log::info(k_target, "Acknowledging alert: {}", *id);
    auto config = config::load_config();
    if (!config) {
        return fail(config.error(), ErrorText::user);
    }
    if (config->hospital_code.empty()) {
        return std::unexpected(std::string(k_no_hospital_text));
    }
    if (auto acknowledged = firestore::acknowledge_alert(*config, *id); !acknowledged) {
        return fail(acknowledged.error(), ErrorText::user);
    }
    infra::log::info(k_target, "Alert {} acknowledged", *id);
    return encode_unit();
}

}  // namespace corlen::commands
