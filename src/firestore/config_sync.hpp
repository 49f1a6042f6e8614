// The configuration-sync record of this server in the hospital document: "corlen" (version, last
// seen, online), "config_sync" (pending changes, last synced) and "serverIp", written when the
// person asks for a sync and read back as its status.
//
// Thread safety: no shared state.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "config/config.hpp"
#include "config/time_stamp.hpp"
#include "error/error.hpp"
#include "firestore/client.hpp"
#include "firestore/document.hpp"

namespace corlen::firestore {

struct ConfigSyncStatus {
    std::optional<config::UtcTime> last_synced;  // absent: never synced, or unreadable
    std::int64_t pending_count = 0;  // changes the cloud holds for this server (its own count)
    bool operator==(const ConfigSyncStatus&) const = default;
};

// {"last_synced": RFC 3339 with "Z" (`config::format_timestamp`) or null, "pending_count"}.
[[nodiscard]] nlohmann::ordered_json config_sync_status_to_json(const ConfigSyncStatus& status);

// The three members a sync writes at `now` (`timestamp_text`, one text for both times):
// "corlen" {version `version`, last_seen, online true}, "config_sync" {pending_count 0,
// last_synced} and "serverIp" (the configured server IP, possibly empty).
[[nodiscard]] Fields config_sync_fields(const config::CorlenConfig& config,
                                        std::string_view version, config::UtcTime now);

// Writes `config_sync_fields` into `config`'s hospital document with the mask "corlen",
// "config_sync", "serverIp" (each member replaced whole, the rest of the document kept), with a
// token from the client. Fails as `patch_hospital_document`.
[[nodiscard]] error::Result<void> sync_config_to_cloud(const FirestoreClient& client,
                                                       const config::CorlenConfig& config,
                                                       std::string_view version,
                                                       config::UtcTime now);

// The status in the document's fields: "config_sync" as a map, its "last_synced" timestamp
// (absent when missing, not a timestamp or not RFC 3339) and its "pending_count" integer (0 when
// missing or not a valid integer). The empty status when "config_sync" is missing or not a map.
// Never fails.
[[nodiscard]] ConfigSyncStatus config_sync_status_from_fields(const Fields& fields);

// Reads the hospital document of `hospital_code` with a token from the client and answers its
// status. Fails as `get_hospital_document` (a missing document included).
[[nodiscard]] error::Result<ConfigSyncStatus> fetch_config_sync_status(
    const FirestoreClient& client, std::string_view hospital_code);

}  // namespace corlen::firestore
