#include "releases/self_update.hpp"

#include <array>
#include <functional>

#include <fmt/format.h>

#include "infra/json.hpp"
#include "infra/logging.hpp"
#include "infra/text.hpp"
#include "platform/host.hpp"
#include "releases/bucket.hpp"
#include "releases/version.hpp"

namespace corlen::releases {
namespace {

namespace record = infra::json_record;
using Json = nlohmann::ordered_json;

constexpr std::string_view k_target = "tavo_corlen::releases";

// A member reader for an optional nested record read by `read`.
template <class T>
record::MemberReader nested(std::optional<T>& target, error::Result<T> (*read)(const Json& json)) {
    return [&target, read](const Json& json) {
        auto value = read(json);
        if (!value) {
            return error::Result<void>(std::unexpected(std::move(value.error())));
        }
        target = std::move(*value);
        return error::Result<void>();
    };
}

error::Result<ArtifactInfo> read_artifact(const Json& json) {
    ArtifactInfo artifact;
    const std::array<record::Field, 3> fields = {{
        {"file", true, record::text(artifact.file)},
        {"sha256", true, record::text(artifact.sha256)},
        {"size_mb", true, record::number(artifact.size_mb)},
    }};
    return record::finish(record::read_object(json, "ArtifactInfo", fields), std::move(artifact));
}

error::Result<PlatformArtifacts> read_artifacts(const Json& json) {
    PlatformArtifacts artifacts;
    const std::array<record::Field, 3> fields = {{
        {"msi", false, nested(artifacts.msi, read_artifact)},
        {"deb", false, nested(artifacts.deb, read_artifact)},
        {"dmg", false, nested(artifacts.dmg, read_artifact)},
    }};
    return record::finish(record::read_object(json, "PlatformArtifacts", fields),
                          std::move(artifacts));
}

error::Result<PlatformArchs> read_archs(const Json& json) {
    PlatformArchs archs;
    const std::array<record::Field, 3> fields = {{
        {"x64", false, nested(archs.x64, read_artifacts)},
        {"amd64", false, nested(archs.amd64, read_artifacts)},
        {"universal", false, nested(archs.universal, read_artifacts)},
    }};
    return record::finish(record::read_object(json, "PlatformArchs", fields), std::move(archs));
}

error::Result<CorlenPlatforms> read_platforms(const Json& json) {
    CorlenPlatforms platforms;
    const std::array<record::Field, 3> fields = {{
        {"windows", false, nested(platforms.windows, read_archs)},
        {"linux", false, nested(platforms.linux, read_archs)},
        {"macos", false, nested(platforms.macos, read_archs)},
    }};
    return record::finish(record::read_object(json, "CorlenPlatforms", fields),
                          std::move(platforms));
}

}  // namespace

error::Result<CorlenManifest> parse_corlen_manifest(std::string_view bytes) {
    const auto parsed = infra::parse_json_strict(bytes);
    if (!parsed) {
        return std::unexpected(parsed.error());
    }
    CorlenManifest manifest;
    std::optional<CorlenPlatforms> platforms;
    const std::array<record::Field, 5> fields = {{
        {"version", true, record::text(manifest.version)},
        {"release_date", true, record::text(manifest.release_date)},
        {"release_notes", true, record::text(manifest.release_notes)},
        {"min_supported_version", true, record::text(manifest.min_supported_version)},
        {"platforms", true, nested(platforms, read_platforms)},
    }};
    if (auto read = record::read_object(*parsed, "CorlenManifest", fields); !read) {
        return std::unexpected(std::move(read.error()));
    }
    manifest.platforms = std::move(*platforms);
    return manifest;
}

std::optional<ArtifactInfo> select_installer_artifact(const CorlenPlatforms& platforms,
                                                      InstallerKind kind) {
    const std::optional<PlatformArchs>& system = platforms.*kind.system;
    if (!system) {
        return std::nullopt;
    }
    for (const auto* arch : {&system->x64, &system->amd64, &system->universal}) {
        if (*arch) {
            return (**arch).*kind.package;
        }
    }
    return std::nullopt;
}

namespace {

error::Result<CorlenManifest> fetch_manifest(infra::GcsClient& client, std::string_view channel) {
    const auto bytes =
        download_release_object(client, fmt::format("corlen/{}/latest.json", channel));
    if (!bytes) {
        return std::unexpected(bytes.error());
    }
    return parse_corlen_manifest(*bytes);
}

}  // namespace

error::Result<CorlenUpdateInfo> check_self_update(std::string_view channel,
                                                  std::string_view current_version) {
    auto client = configured_release_client();
    if (!client) {
        return std::unexpected(std::move(client.error()));
    }
    auto manifest = fetch_manifest(**client, channel);
    if (!manifest) {
        return std::unexpected(std::move(manifest.error()));
    }
    CorlenUpdateInfo info{.update_available = is_newer_version(manifest->version, current_version),
                          .current_version = std::string(current_version),
                          .latest_version = manifest->version,
                          .release_date = manifest->release_date,
                          .release_notes = manifest->release_notes};
    if (info.update_available) {
        if (const auto artifact = select_installer_artifact(manifest->platforms)) {
            info.download_size_mb = artifact->size_mb;
        }
    }
    return info;
}

nlohmann::ordered_json serialize_corlen_update_info(const CorlenUpdateInfo& info) {
    return {{"update_available", info.update_available},
            {"current_version", info.current_version},
            {"latest_version", info.latest_version},
            {"release_date", info.release_date},
            {"release_notes", info.release_notes},
            {"download_size_mb", infra::json_or_null(info.download_size_mb)}};
}

error::Result<StagedSelfUpdate> stage_self_update(std::string_view channel) {
    auto client = configured_release_client();
    if (!client) {
        return std::unexpected(std::move(client.error()));
    }
    const auto manifest = fetch_manifest(**client, channel);
    if (!manifest) {
        return std::unexpected(manifest.error());
    }
    const auto artifact = select_installer_artifact(manifest->platforms);
    if (!artifact) {
        return std::unexpected(error::NotFound{fmt::format(
            "No installer available for {}/{}", platform::k_build_os, platform::k_build_arch)});
    }
    if (auto plain = require_plain_name("Installer file", artifact->file); !plain) {
        return std::unexpected(std::move(plain.error()));
    }
    const auto folder = downloads_dir();
    if (!folder) {
        return std::unexpected(folder.error());
    }
    // Installed from where it was checked, by its path, by a program that runs as root: nothing
    // on that path may be another account's to swap.
    auto staged =
        StagedDownload::fetch(**client, fmt::format("corlen/{}/{}", channel, artifact->file),
                              *folder, artifact->file, artifact->sha256, Staging::private_temp);
    if (!staged) {
        return std::unexpected(std::move(staged.error()));
    }
    infra::log::info(k_target, "Downloaded corlen update: {} ({})", artifact->file,
                     megabytes_text(megabytes(staged->size_bytes())));
    return StagedSelfUpdate{
        .download = std::move(*staged), .artifact = *artifact, .version = manifest->version};
}

error::Result<SelfUpdateDownload> keep_self_update(StagedSelfUpdate& staged) {
    if (auto committed = staged.download.commit(); !committed) {
        return std::unexpected(std::move(committed.error()));
    }
    return SelfUpdateDownload{
        .file_path = infra::decode_utf8_lossy(staged.download.destination().string()),
        .size_mb = megabytes(staged.download.size_bytes()),
        .artifact = staged.artifact};
}

error::Result<SelfUpdateDownload> download_self_update(std::string_view channel) {
    auto staged = stage_self_update(channel);
    if (!staged) {
        return std::unexpected(std::move(staged.error()));
    }
    return keep_self_update(*staged);
}

}  // namespace corlen::releases
