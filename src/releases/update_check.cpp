#include "releases/update_check.hpp"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "docker_update/update.hpp"
#include "infra/logging.hpp"
#include "releases/bucket.hpp"
#include "releases/manifests.hpp"
#include "releases/version.hpp"
#include "services/listing.hpp"
#include "services/native/native.hpp"

namespace corlen::releases {
namespace {

constexpr std::string_view k_target = "tavo_corlen::releases";

// The JSON reader's own message.
std::string reader_message(const error::AppError& error) {
    const auto* json = error.get_if<error::Json>();
    return json != nullptr ? json->description : error::app_error_display(error);
}

// The installed build's identifier; empty when there is none or it cannot be read.
std::string installed_sha(std::string_view name) {
    const auto meta = services::native::read_local_jar_meta(name);
    return meta && *meta ? (*meta)->short_sha : "";
}

std::optional<JarUpdateCheck> check_jar(infra::GcsClient& client, const std::string& name) {
    const std::string current = installed_sha(name);
    const auto bytes =
        download_release_object(client, fmt::format("jars/{}/latest/meta.json", name));
    if (!bytes) {
        infra::log::warn(k_target, "Failed to fetch meta for {}: {}", name, bytes.error());
        return std::nullopt;
    }
    const auto latest = parse_jar_build_meta(*bytes);
    if (!latest) {
        infra::log::warn(k_target, "Failed to parse meta for {}: {}", name,
                         reader_message(latest.error()));
        return std::nullopt;
    }
    return JarUpdateCheck{.service = name,
                          .current_sha = current,
                          .latest_sha = latest->short_sha,
                          .latest_built_at = latest->built_at,
                          .update_available = current.empty() || current != latest->short_sha};
}

std::optional<std::string_view> jar_service_in(std::string_view image) {
    const auto& names = services::native::JAR_SERVICE_NAMES;
    const auto found = std::find_if(names.begin(), names.end(), [image](std::string_view name) {
        return image.find(name) != std::string_view::npos;
    });
    return found != names.end() ? std::optional(*found) : std::nullopt;
}

// The image tag of the first entry of `version`; the version itself when no entry names one.
std::string image_tag_of(const ServiceManifest& manifest, const std::string& version) {
    const auto entry = std::ranges::find(manifest.versions, version, &ServiceVersionInfo::version);
    return entry != manifest.versions.end() && !entry->docker_tag.empty() ? entry->docker_tag
                                                                          : version;
}

std::optional<ServiceUpdateInfo> check_image(infra::GcsClient& client, std::string_view image) {
    const auto name = jar_service_in(image);
    if (!name) {
        return std::nullopt;
    }
    const std::string current = services::native::image_tag_version(image);
    const auto bytes =
        download_release_object(client, fmt::format("services/{}/latest.json", *name));
    if (!bytes) {
        infra::log::warn(k_target, "Failed to fetch manifest for {}: {}", *name, bytes.error());
        return std::nullopt;
    }
    const auto manifest = parse_service_manifest(*bytes);
    if (!manifest) {
        infra::log::warn(k_target, "Failed to parse manifest for {}: {}", *name,
                         reader_message(manifest.error()));
        return std::nullopt;
    }
    const std::string latest_tag = image_tag_of(*manifest, manifest->latest_version);
    // A tag that is not a plain version ("v1.2.0") would read as older for ever.
    ServiceUpdateInfo info{
        .service = std::string(*name),
        .current_version = current,
        .latest_version = manifest->latest_version,
        .update_available =
            current == "unknown" ||
            (current != latest_tag && is_newer_version(manifest->latest_version, current)),
        .latest_tag = latest_tag};
    // Peers read every service here; the window offers no update that cannot be made.
    if (!docker_update::compose_service_name(*name)) {
        info.image_update_refusal = fmt::format("The image update does not handle {}", *name);
    }
    if (!manifest->versions.empty()) {
        const ServiceVersionInfo& first = manifest->versions.front();
        info.release_date = first.release_date;
        info.changelog = first.changelog;
        info.size_mb = first.size_mb;
    }
    return info;
}

}  // namespace

error::Result<std::vector<JarUpdateCheck>> find_jar_updates(const std::vector<std::string>& names) {
    auto client = configured_release_client();
    if (!client) {
        return std::unexpected(std::move(client.error()));
    }
    std::vector<JarUpdateCheck> checks;
    for (const std::string& name : names) {
        if (auto check = check_jar(**client, name)) {
            checks.push_back(std::move(*check));
        }
    }
    return checks;
}

error::Result<std::vector<ServiceUpdateInfo>> find_service_updates() {
    auto client = configured_release_client();
    if (!client) {
        return std::unexpected(std::move(client.error()));
    }
    const auto listed = services::list_services();
    if (!listed) {
        return std::vector<ServiceUpdateInfo>{};
    }
    return compare_service_images(**client, *listed);
}

std::vector<ServiceUpdateInfo> compare_service_images(
    infra::GcsClient& client, const std::vector<services::ServiceInfo>& listed) {
    std::vector<ServiceUpdateInfo> updates;
    for (const services::ServiceInfo& service : listed) {
        if (auto info = check_image(client, service.image)) {
            updates.push_back(std::move(*info));
        }
    }
    return updates;
}

nlohmann::ordered_json serialize_jar_update_check(const JarUpdateCheck& check) {
    return {{"service", check.service},
            {"current_sha", check.current_sha},
            {"latest_sha", check.latest_sha},
            {"latest_built_at", check.latest_built_at},
            {"update_available", check.update_available}};
}

nlohmann::ordered_json serialize_service_update_info(const ServiceUpdateInfo& info) {
    return {{"service", info.service},
            {"current_version", info.current_version},
            {"latest_version", info.latest_version},
            {"update_available", info.update_available},
            {"release_date", info.release_date},
            {"changelog", info.changelog},
            {"size_mb", info.size_mb},
            {"latest_tag", info.latest_tag},
            {"image_update_refusal", info.image_update_refusal
                                         ? nlohmann::ordered_json(*info.image_update_refusal)
                                         : nlohmann::ordered_json(nullptr)}};
}

}  // namespace corlen::releases
