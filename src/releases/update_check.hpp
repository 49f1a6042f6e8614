// Read-only checks of what the maker has published against what runs here: the build beside each
// installed JAR (native mode) and the tag of each running service image (Docker mode). Neither
// changes anything. Per-service failures are logged (target `tavo_corlen::releases`) and the
// service left out.
//
// Thread safety: no shared state; may run while a pull rewrites the metadata files (each file is
// read whole once).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "error/error.hpp"
#include "infra/gcs.hpp"
#include "services/service_info.hpp"

namespace corlen::releases {

struct JarUpdateCheck {
    std::string service;
    std::string current_sha;  // of the local "{}.meta.json"; empty when none or unreadable
    std::string latest_sha;
    std::string latest_built_at;  // as published
    bool update_available = false;
    bool operator==(const JarUpdateCheck&) const = default;
};

struct ServiceUpdateInfo {
    std::string service;          // the JAR service name found in the image
    std::string current_version;  // the image's tag, or "unknown"
    std::string latest_version;
    bool update_available = false;
    std::string release_date;  // these three from the manifest's first version; empty/0 without
    std::string changelog;
    double size_mb = 0;
    // The image tag of `latest_version`, the one an update asks for: the `docker_tag` of the
    // first manifest entry of that version, or `latest_version` where it names none.
    std::string latest_tag;
    // Why the image update cannot take the service (it is none of `UPDATABLE_IMAGES`); absent
    // when it can.
    std::optional<std::string> image_update_refusal;
    bool operator==(const ServiceUpdateInfo&) const = default;
};

// Compares each name's installed build with "jars/{}/latest/meta.json", in the order given; a name
// whose published metadata cannot be fetched or read has no entry. Fails only with the errors of
// `require_gcs_credentials`, the client and `load_config`.
[[nodiscard]] error::Result<std::vector<JarUpdateCheck>> find_jar_updates(
    const std::vector<std::string>& names);

// Compares the image tag of each listed service with "services/{}/latest.json" of the first JAR
// service name its image holds; a service the image update does not accept is listed too, with
// its `image_update_refusal`. An update is available when the tag is "unknown", or differs from
// `latest_tag` while `latest_version` is newer than it. A service list that cannot be had counts
// as empty. Fails only with the errors of `require_gcs_credentials` and the client.
[[nodiscard]] error::Result<std::vector<ServiceUpdateInfo>> find_service_updates();

// The comparison of `find_service_updates` for the listing `listed`.
[[nodiscard]] std::vector<ServiceUpdateInfo> compare_service_images(
    infra::GcsClient& client, const std::vector<services::ServiceInfo>& listed);

// JSON members in declaration order.
[[nodiscard]] nlohmann::ordered_json serialize_jar_update_check(const JarUpdateCheck& check);
[[nodiscard]] nlohmann::ordered_json serialize_service_update_info(const ServiceUpdateInfo& info);

}  // namespace corlen::releases
