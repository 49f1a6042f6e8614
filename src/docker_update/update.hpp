// Moves one service of a Docker deployment to another image tag, with automatic rollback when
// the new container does not come up, and the history of those updates.
//
// Thread safety: an update or rollback holds the lock file "update.lock" in the configuration
// directory from its checks to its verdict, so one runs at a time on the host, whichever process
// asks; another asked meanwhile is refused at once.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/program_settings.hpp"
#include "config/records.hpp"
#include "error/error.hpp"

namespace corlen::docker_update {

// Image name -> Compose service; the wait looks for a container of exactly that name.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 10> UPDATABLE_IMAGES = {{
    {"tavo-brask", "backend"},
    {"tavo-wexa", "wexa"},
    {"tavo-pacs", "pacs"},
    {"tavo-pelto", "pathology"},
    {"tavo-comm", "comm_server"},
    {"tavo-realtime", "realtime"},
    {"tavo-dravi", "medical"},
    {"tavo-bridge", "bridge"},
    {"tavo-integration", "integration"},
    {"tavo-quillet", "frontend"},
}};

// The default repository prefix of the maker's images: registry host and project path. Updates
// use `config::image_registry()`, which an installation may point elsewhere.
inline constexpr std::string_view IMAGE_REGISTRY = config::k_default_image_registry;

struct DockerUpdateResult {
    std::string service;
    std::string previous_image;
    std::string new_image;
    bool success = false;
    bool rolled_back = false;
    std::string message;
    std::uint64_t duration_seconds = 0;
    bool operator==(const DockerUpdateResult&) const = default;
};

[[nodiscard]] nlohmann::ordered_json to_json(const DockerUpdateResult& result);

// How long an update waits for the new container to run, and how often it looks.
struct UpdateWait {
    std::chrono::milliseconds deadline{60000};
    std::chrono::milliseconds step{5000};
};

// The Compose service of `image_name` (exact match), or absent.
[[nodiscard]] std::optional<std::string_view> compose_service_name(std::string_view image_name);

// Whether `tag` is a Docker image tag: [A-Za-z0-9_][A-Za-z0-9_.-]{0,127}.
[[nodiscard]] bool is_valid_image_tag(std::string_view tag);

// `line` with its image reference replaced by "image: {prefix-image}:{new_tag}" when its trimmed
// text starts with `prefix`; leading white space kept, anything after the reference dropped.
[[nodiscard]] std::string rewrite_image_line(std::string_view line, std::string_view prefix,
                                             std::string_view image_name, std::string_view new_tag);

// Updates the service `image_name` to `new_tag`: rewrite the Compose file, pull, stop, up, wait
// for the container to run, and put the old Compose file back when it does not. A rollback is a
// result (`rolled_back`), not an error. Errors: `Validation` for an unknown service or a tag that
// is not a Docker tag (checked before anything is touched), the configuration's, `NotFound` for
// a missing Compose file, `Io` (also ELOOP "<path> is a link where the program keeps a file: it
// is not followed" for a link at the Compose file's name), `Docker` for a failed pull or Compose
// command, `Validation` "Another image update or rollback is already running. Try again later."
// while one runs. The Compose file's folder is opened once: the file, its backup copy
// "<file>.bak" and its mode are read, written and removed relative to it, never through a link.
[[nodiscard]] error::Result<DockerUpdateResult> update_service_image(std::string_view image_name,
                                                                     std::string_view new_tag,
                                                                     UpdateWait wait = {});

// Updates back to the tag before the newest successful, not rolled-back update of the service,
// under the same lock as `update_service_image`.
[[nodiscard]] error::Result<DockerUpdateResult> rollback_service_image(std::string_view image_name,
                                                                       UpdateWait wait = {});

// How long one Compose run may take before it is killed.
inline constexpr std::chrono::minutes k_compose_timeout{10};

// Runs `docker compose -f <file> <args>`, falling back to `docker-compose`, each within
// `timeout`. Fails with `Docker`: "Failed to run docker compose: <reason>" when the fallback
// cannot be run, "docker compose failed: <its error text>" when it fails.
[[nodiscard]] error::Result<void> run_docker_compose(
    const std::filesystem::path& compose_file, const std::vector<std::string>& args,
    std::chrono::milliseconds timeout = k_compose_timeout);

[[nodiscard]] std::filesystem::path update_history_path();
// A missing file is an empty history; a bad one `Io` or `InvalidConfig`.
[[nodiscard]] error::Result<config::UpdateHistory> load_update_history();
[[nodiscard]] error::Result<void> append_update_record(const config::UpdateRecord& record);
// Every record of the history, newest first; records with equal times keep their file order.
// Errors: those of `load_update_history`.
[[nodiscard]] error::Result<std::vector<config::UpdateRecord>> list_update_records();

}  // namespace corlen::docker_update
