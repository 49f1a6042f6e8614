// Java runtime provisioning: one Temurin runtime per Java major version in the runtime directory
// of the configuration, "temurin-{version}" with its "bin/java", from the release bucket's
// runtime manifest "jres/jre-manifest.json" and archive "jres/{file}".
//
// Thread safety: no shared state and no lock. Log events carry the target
// `tavo_corlen::releases`.
#pragma once

#include <string_view>

#include "error/error.hpp"

namespace corlen::releases {

// The runtime manifest's platform key of this build: "{os}-{arch}" with the runtime builds' own
// words, "mac" or "linux" and "x64" or "aarch64".
#if defined(__APPLE__)
inline constexpr std::string_view k_jre_platform = "mac-x64";
#elif defined(__aarch64__)
inline constexpr std::string_view k_jre_platform = "linux-aarch64";
#else
inline constexpr std::string_view k_jre_platform = "linux-x64";
#endif

// Installs the runtime of Java `version` unless its "bin/java" is already there. The archive is
// downloaded into a private temporary folder, checked and extracted into a private folder inside
// the runtime directory, and renamed to "temurin-{version}" only once extracted. Fails with
// `Validation` for a version or archive name that is not a plain file name, `NotFound` "No JRE
// found for Java {} on platform {}", `Json` for an unreadable manifest, `GcsConnection` for the
// bucket, `Io` for local files, `Internal` "Failed to extract JRE {} tarball: {}", "JRE tarball
// extracted empty" or "JRE {} extracted but java binary not found at {}".
[[nodiscard]] error::Result<void> ensure_java_runtime(std::string_view version);

}  // namespace corlen::releases
