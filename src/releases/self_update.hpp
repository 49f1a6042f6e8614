// The control center's own update: the release manifest "corlen/{channel}/latest.json", the
// comparison of its version with this program's, the choice of the installer for this executable
// (a Debian package on Linux, a disk image on macOS) and its verified download into the downloads
// folder. Installing it is the caller's business.
//
// Thread safety: pure functions and one download per call; nothing shared.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "config/version.hpp"
#include "error/error.hpp"
#include "releases/bucket.hpp"

namespace corlen::releases {

struct ArtifactInfo {
    std::string file;    // the object "corlen/{channel}/{file}" and the local file name
    std::string sha256;  // hexadecimal SHA-256 digest of the installer
    double size_mb = 0;  // a JSON integer is accepted
    bool operator==(const ArtifactInfo&) const = default;
};

struct PlatformArtifacts {
    std::optional<ArtifactInfo> msi;
    std::optional<ArtifactInfo> deb;
    std::optional<ArtifactInfo> dmg;
    bool operator==(const PlatformArtifacts&) const = default;
};

struct PlatformArchs {
    std::optional<PlatformArtifacts> x64;
    std::optional<PlatformArtifacts> amd64;
    std::optional<PlatformArtifacts> universal;
    bool operator==(const PlatformArchs&) const = default;
};

struct CorlenPlatforms {
    std::optional<PlatformArchs> windows;
    std::optional<PlatformArchs> linux;
    std::optional<PlatformArchs> macos;
    bool operator==(const CorlenPlatforms&) const = default;
};

struct CorlenManifest {
    std::string version;
    std::string release_date;
    std::string release_notes;
    std::string min_supported_version;  // carried, not acted on
    CorlenPlatforms platforms;
    bool operator==(const CorlenManifest&) const = default;
};

// Reads the manifest under the release bucket's rules (manifests.hpp); optional members may be
// absent or null. Fails with `Json` carrying the reader's message.
[[nodiscard]] error::Result<CorlenManifest> parse_corlen_manifest(std::string_view bytes);

// Which installer a build takes: the manifest's member of its system and the package there.
struct InstallerKind {
    std::optional<PlatformArchs> CorlenPlatforms::*system;
    std::optional<ArtifactInfo> PlatformArtifacts::*package;
};
inline constexpr InstallerKind k_macos_installer{&CorlenPlatforms::macos, &PlatformArtifacts::dmg};
inline constexpr InstallerKind k_linux_installer{&CorlenPlatforms::linux, &PlatformArtifacts::deb};
// This build's: the disk image on macOS, the Debian package elsewhere.
#if defined(__APPLE__)
inline constexpr InstallerKind k_build_installer = k_macos_installer;
#else
inline constexpr InstallerKind k_build_installer = k_linux_installer;
#endif

// The package of `kind` (a `dmg` of `macos`, a `deb` of `linux`) of the first present
// architecture of its system in the order x64, amd64, universal; none when there is no such
// system, no architecture, or no such package in that first one (later architectures are not
// consulted).
[[nodiscard]] std::optional<ArtifactInfo> select_installer_artifact(
    const CorlenPlatforms& platforms, InstallerKind kind = k_build_installer);

struct CorlenUpdateInfo {
    bool update_available = false;  // the manifest's version is newer than the current one
    std::string current_version;
    std::string latest_version;
    std::string release_date;
    std::string release_notes;
    // The installer's size, when there is an update and an installer for this build.
    std::optional<double> download_size_mb;
    bool operator==(const CorlenUpdateInfo&) const = default;
};

// Compares `current_version` with the manifest of `channel` (`is_newer_version`). Fails with the
// errors of `require_gcs_credentials` and the bucket, and `Json` for the manifest; an update
// without an installer for this build is no failure.
[[nodiscard]] error::Result<CorlenUpdateInfo> check_self_update(
    std::string_view channel, std::string_view current_version = config::k_version);

// JSON members in declaration order, `download_size_mb` null when absent.
[[nodiscard]] nlohmann::ordered_json serialize_corlen_update_info(const CorlenUpdateInfo& info);

// The installer of a release, downloaded and checked against the manifest, still in its private
// folder (mode 0700, in the system's temporary directory: `Staging::private_temp`), where only
// this account may change it and no folder on its path is another account's to swap. Move-only.
struct StagedSelfUpdate {
    StagedDownload download;
    ArtifactInfo artifact;  // the installer chosen
    std::string version;    // the release's, as its manifest gives it
};

// Downloads and checks the installer of `channel`'s newest release as `download_self_update`
// does (the same log line and errors), without putting it in place.
[[nodiscard]] error::Result<StagedSelfUpdate> stage_self_update(std::string_view channel);

struct SelfUpdateDownload {
    std::string file_path;  // lossy UTF-8
    double size_mb = 0;
    ArtifactInfo artifact;  // the installer chosen
};

// Downloads the installer of `channel`'s newest release into `downloads_dir`: under a temporary
// name, renamed to its `file` only once its SHA-256 digest matches the manifest; an existing file
// of that name is replaced. Logs "Downloaded corlen update: {} ({} MB)", the size to one
// decimal. Fails with the errors of `require_gcs_credentials` and the bucket, `Json` for the
// manifest, `NotFound` "No installer available for <os>/<arch>" of this build ("linux/x86_64"),
// `Validation` naming the file when its name is not a plain file name or its digest differs,
// `Io` for local files.
[[nodiscard]] error::Result<SelfUpdateDownload> download_self_update(std::string_view channel);

// Puts a staged installer in its place in the downloads folder. On success: the download's
// record. Fails with `Io`.
[[nodiscard]] error::Result<SelfUpdateDownload> keep_self_update(StagedSelfUpdate& staged);

}  // namespace corlen::releases
