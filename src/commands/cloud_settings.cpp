#include "commands/cloud_settings.hpp"

#include "config/config.hpp"
#include "config/version.hpp"
#include "firestore/auth.hpp"
#include "firestore/config_sync.hpp"
#include "firestore/queries.hpp"
#include "infra/logging.hpp"

namespace corlen::commands {
namespace {

namespace log = infra::log;

constexpr std::string_view k_target = "tavo_corlen::commands";

}  // namespace

Answer pull_settings(const Arguments& /*args*/) {
    const auto config = config::load_config();
    if (!config) {
        return fail(config.error(), ErrorText::user);
    }
    if (config->hospital_code.empty()) {
        return std::unexpected(std::string("Hospital code not configured."));
    }
    const auto info = firestore::fetch_hospital_info(*config);
    if (!info) {
        return fail(info.error(), ErrorText::user);
    }
    Json answer;
    answer["hospital_info"] = firestore::hospital_info_to_json(*info);
    return encode(answer);
}

Answer sync_config_to_cloud(const Arguments& /*args*/) {
    log::info(k_target, "Config sync requested");
    const auto config = config::load_config();
    if (!config) {
        return fail(config.error(), ErrorText::user);
    }
    if (config->hospital_code.empty()) {
        return std::unexpected(std::string("No hospital is set up for this server."));
    }
    const auto client = firestore::make_firestore_client(*config);
    if (!client) {
        return fail(client.error(), ErrorText::user);
    }
    const auto synced =
        firestore::sync_config_to_cloud(*client, *config, config::k_version, config::now_utc());
    if (!synced) {
        return fail(synced.error(), ErrorText::user);
    }
    log::info(k_target, "Config synced to cloud for hospital: {}", config->hospital_code);
    return encode_unit();
}

Answer get_sync_status(const Arguments& /*args*/) {
    const auto config = config::load_config();
    if (!config) {
        return fail(config.error(), ErrorText::user);
    }
    const auto never_synced = [] {
        return encode(firestore::config_sync_status_to_json(firestore::ConfigSyncStatus{}));
    };
    if (config->hospital_code.empty() || !config->gcs_credentials_path) {
        return never_synced();
    }
    const auto client = firestore::make_firestore_client(*config);
    if (!client) {
        return never_synced();
    }
    const auto status = firestore::fetch_config_sync_status(*client, config->hospital_code);
    if (!status) {
        return fail(status.error(), ErrorText::user);
    }
    return encode(firestore::config_sync_status_to_json(*status));
}

}  // namespace corlen::commands
