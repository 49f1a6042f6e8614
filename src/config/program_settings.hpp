// Two settings of the program that are not keys of `corlen.toml`: the repository prefix of the
// product's container images and the password of the deployment's message-broker user.
//
// Thread safety: `image_registry` reads the environment (which must not change while it runs);
// `broker_password` may be called from several threads and processes: the first creation wins
// and every caller gets that value.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "error/error.hpp"

namespace corlen::config {

// The product's own registry host and project path.
inline constexpr std::string_view k_default_image_registry =
    "europe-west1-docker.pkg.dev/tavo-418093";

// The environment variable that points the images at another registry without a rebuild.
inline constexpr std::string_view k_image_registry_variable = "TAVO_CORLEN_IMAGE_REGISTRY";

// `IMAGE_REGISTRY`: the variable's value when it is set to a repository prefix (letters, digits
// and "._-:/", no leading or trailing '/'), else `k_default_image_registry`.
[[nodiscard]] std::string image_registry();

// The cloud provider's container registry, where the product's project publishes images too.
inline constexpr std::string_view k_container_registry_host = "gcr.io";

// The project of `image_registry()` (its path after the host) in the container registry:
// "gcr.io/tavo-418093" by default; absent when the registry names no path.
[[nodiscard]] std::optional<std::string> container_registry();

// "broker-password" in `config_dir()`.
[[nodiscard]] std::filesystem::path broker_password_path();

// `BROKER_PASSWORD`: the stored password, or, when none is stored yet, 32 letters and digits from
// the system's random source, stored first (mode 0600, 0640 in a group-shared directory; the
// directory is created). The file is read and written through the opened directory, never through
// a link. Fails with `Io` when the file cannot be read or written (a link or a FIFO at its name is
// refused), and with `InvalidConfig` when the stored file holds no usable password (empty, or
// characters outside letters and digits).
[[nodiscard]] error::Result<std::string> broker_password();

}  // namespace corlen::config
