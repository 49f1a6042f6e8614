#include "firestore/config_sync.hpp"

#include <array>
#include <string>

#include "firestore/convert.hpp"
#include "firestore/queries.hpp"

namespace corlen::firestore {

nlohmann::ordered_json config_sync_status_to_json(const ConfigSyncStatus& status) {
    nlohmann::ordered_json json;
    json["last_synced"] =
        status.last_synced ? nlohmann::ordered_json(config::format_timestamp(*status.last_synced))
                           : nlohmann::ordered_json(nullptr);
    json["pending_count"] = status.pending_count;
    return json;
}

Fields config_sync_fields(const config::CorlenConfig& config, std::string_view version,
                          config::UtcTime now) {
    const std::string at = timestamp_text(now);
    return {
        {"corlen", map_value({{"version", string_value(version)},
                              {"last_seen", timestamp_value(at)},
                              {"online", boolean_value(true)}})},
        {"config_sync",
         map_value({{"pending_count", integer_value(0)}, {"last_synced", timestamp_value(at)}})},
        {"serverIp", string_value(config.server_ip)},
    };
}

error::Result<void> sync_config_to_cloud(const FirestoreClient& client,
                                         const config::CorlenConfig& config,
                                         std::string_view version, config::UtcTime now) {
    const std::array<std::string, 3> mask = {"corlen", "config_sync", "serverIp"};
    return patch_hospital_document(client, config.hospital_code,
                                   config_sync_fields(config, version, now), mask);
}

ConfigSyncStatus config_sync_status_from_fields(const Fields& fields) {
    ConfigSyncStatus status;
    const TypedValue* sync = field(fields, "config_sync");
    if (sync == nullptr) {
        return status;
    }
    const auto members = read_map_fields(*sync);
    if (!members) {
        return status;
    }
    if (const auto text = optional_timestamp_field(**members, "last_synced")) {
        if (auto time = config::parse_timestamp(*text)) {
            status.last_synced = *time;
        }
    }
    if (const TypedValue* pending = field(**members, "pending_count")) {
        status.pending_count = read_integer_value(*pending).value_or(0);
    }
    return status;
}

error::Result<ConfigSyncStatus> fetch_config_sync_status(const FirestoreClient& client,
                                                         std::string_view hospital_code) {
    auto document = get_hospital_document(client, hospital_code);
    if (!document) {
        return std::unexpected(std::move(document.error()));
    }
    return config_sync_status_from_fields(document->fields);
}

}  // namespace corlen::firestore
