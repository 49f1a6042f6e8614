#include "releases/service_versions.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "infra/logging.hpp"
#include "infra/text.hpp"
#include "releases/bucket.hpp"
#include "services/native/native.hpp"

namespace corlen::releases {
namespace {

constexpr std::string_view k_target = "tavo_corlen::releases";

struct ManifestWithClient {
    ServiceManifest manifest;
    std::unique_ptr<infra::GcsClient> client;
};

error::Result<ManifestWithClient> fetch_with_client(std::string_view service) {
    if (!services::native::is_jar_service_name(service)) {
        return std::unexpected(unknown_jar_service(service));
    }
    auto client = configured_release_client();
    if (!client) {
        return std::unexpected(std::move(client.error()));
    }
    const auto bytes =
        download_release_object(**client, fmt::format("services/{}/latest.json", service));
    if (!bytes) {
        return std::unexpected(bytes.error());
    }
    auto manifest = parse_service_manifest(*bytes);
    if (!manifest) {
        return std::unexpected(std::move(manifest.error()));
    }
    return ManifestWithClient{std::move(*manifest), std::move(*client)};
}

}  // namespace

error::AppError unknown_jar_service(std::string_view name) {
    return error::Validation{fmt::format("Unknown service: '{}'. Valid services: {}", name,
                                         fmt::join(services::native::JAR_SERVICE_NAMES, ", "))};
}

error::Result<ServiceManifest> fetch_service_manifest(std::string_view service) {
    auto fetched = fetch_with_client(service);
    if (!fetched) {
        return std::unexpected(std::move(fetched.error()));
    }
    return std::move(fetched->manifest);
}

error::Result<DownloadedJar> download_service_version(std::string_view service,
                                                      std::string_view version) {
    auto fetched = fetch_with_client(service);
    if (!fetched) {
        return std::unexpected(std::move(fetched.error()));
    }
    const auto& versions = fetched->manifest.versions;
    const auto entry =
        std::find_if(versions.begin(), versions.end(),
                     [version](const ServiceVersionInfo& v) { return v.version == version; });
    if (entry == versions.end()) {
        return std::unexpected(error::NotFound{
            fmt::format("Version '{}' not found for service '{}'", version, service)});
    }
    const std::string file = fmt::format("{}-{}.jar", service, version);
    if (auto plain = require_plain_name("JAR", file); !plain) {
        return std::unexpected(std::move(plain.error()));
    }
    if (auto plain = require_plain_name("JAR", entry->jar); !plain) {
        return std::unexpected(std::move(plain.error()));
    }
    const auto folder = downloads_dir(service);
    if (!folder) {
        return std::unexpected(folder.error());
    }
    const auto destination = *folder / file;
    const auto size = download_release_to_file(*fetched->client,
                                               fmt::format("services/{}/{}", service, entry->jar),
                                               *folder, file, entry->sha256);
    if (!size) {
        return std::unexpected(size.error());
    }
    infra::log::info(k_target, "Downloaded {} v{}: {}", service, version, megabytes_text(*size));
    return DownloadedJar{.file_path = infra::decode_utf8_lossy(destination.string()),
                         .size_mb = *size};
}

}  // namespace corlen::releases
