#include "docker_update/update.hpp"

#include <algorithm>
#include <thread>

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include "config/config.hpp"
#include "config/history_file.hpp"
#include "config/paths.hpp"
#include "config/program_settings.hpp"
#include "config/state_files.hpp"
#include "config/time_stamp.hpp"
#include "infra/file_lock.hpp"
#include "infra/files.hpp"
#include "infra/logging.hpp"
#include "infra/process.hpp"
#include "infra/text.hpp"
#include "services/listing.hpp"
#include "services/native/native.hpp"

namespace corlen::docker_update {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view k_target = "tavo_corlen::docker_update";
// Generous bounds so a hung registry or engine cannot hold an update for ever.
constexpr auto k_pull_timeout = 30min;
constexpr std::string_view k_lock_file = "update.lock";

std::string repository(std::string_view image_name) {
    return fmt::format("{}/{}", config::image_registry(), image_name);
}

// The tag of the first "image: {repository}..." line, or "latest".
std::string current_tag(std::string_view compose_text, std::string_view image_name) {
    const std::string repo = repository(image_name);
    for (const std::string_view line : infra::split_lines(compose_text)) {
        const std::string text(infra::trim(line));
        if (!text.starts_with("image: ") || !std::string_view(text).substr(7).starts_with(repo)) {
            continue;
        }
        const std::string_view reference = std::string_view(text).substr(7);
        const std::size_t colon = reference.rfind(':');
        if (colon == std::string_view::npos || colon + 1 == reference.size()) {
            return "latest";
        }
        return std::string(reference.substr(colon + 1));
    }
    return "latest";
}

// The Compose file's folder, opened once, which its owner (the deployment's account) may change
// meanwhile: the file, its backup copy and the file's mode are reached relative to it, never
// through a link at their names.
struct ComposePlace {
    infra::Directory folder;
    std::string name;
    std::string backup;  // "<name>.bak"
};

error::Result<ComposePlace> open_compose_place(const std::filesystem::path& compose) {
    auto folder = infra::Directory::open(compose.parent_path());
    if (!folder) {
        return std::unexpected(std::move(folder.error()));
    }
    const std::string name = compose.filename().string();
    return ComposePlace{std::move(*folder), name, name + ".bak"};
}

// The Compose file's text and permission bits (it may hold passwords), read from its folder.
struct ComposeFile {
    std::string text;
    mode_t mode = 0;
};

error::Result<ComposeFile> read_compose(const ComposePlace& place) {
    auto text = infra::read_state_file(place.folder, place.name);
    if (!text) {
        return std::unexpected(std::move(text.error()));
    }
    struct stat info {};
    if (::fstatat(place.folder.fd(), place.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        return std::unexpected(error::io_error_from_errno((place.folder / place.name).string()));
    }
    return ComposeFile{std::move(*text), info.st_mode & 07777};
}

// Replaces the Compose file whole with `text`, its permission bits set on the new file before
// it takes the old one's place.
error::Result<void> write_compose(const ComposePlace& place, const std::string& text, mode_t mode) {
    auto file = infra::NewFile::create(place.folder, place.name, infra::FileAccess::private_);
    if (!file) {
        return std::unexpected(std::move(file.error()));
    }
    if (auto written = file->write(text); !written) {
        return written;
    }
    if (::fchmod(file->fd(), mode) != 0) {
        return std::unexpected(error::io_error_from_errno(file->path().string()));
    }
    return file->commit();
}

void remove_backup(const ComposePlace& place) {
    (void)place.folder.remove(place.backup);
}

// Pulls `image`; `pulled_and_failed` tells whether a pull ran and failed.
error::Result<void> pull(const std::string& image, bool& pulled_and_failed) {
    auto ran =
        infra::run_process(infra::Command{.argv = {"docker", "pull", image}}, k_pull_timeout);
    if (!ran) {
        return std::unexpected(error::Docker{
            fmt::format("Failed to pull {}: {}", image, error::reason_text(ran.error()))});
    }
    if (!ran->success()) {
        pulled_and_failed = true;
        return std::unexpected(
            error::Docker{fmt::format("Failed to pull {}: {}", image, ran->error_text())});
    }
    return {};
}

// Waits for the first listed container named `container` to run.
bool wait_until_running(std::string_view container, UpdateWait wait) {
    const auto started = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - started < wait.deadline) {
        std::this_thread::sleep_for(wait.step);
        const auto listed = services::list_services();
        if (!listed) {
            return false;
        }
        const auto found = std::find_if(listed->begin(), listed->end(), [&](const auto& service) {
            return service.container_name == container;
        });
        if (found != listed->end() && found->status == services::ServiceStatus::running) {
            return true;
        }
    }
    return false;
}

void record(const DockerUpdateResult& result) {
    // The update's outcome stands whether or not its record could be kept.
    (void)append_update_record(config::UpdateRecord{
        result.service, result.previous_image, result.new_image, result.success, result.rolled_back,
        config::now_utc(), result.duration_seconds, result.message});
}

// One update or rollback at a time for the whole deployment, whichever front end asks: they all
// rewrite one Compose file, share its backup copy and append to one history.
error::Result<infra::FileLock> lock_updates() {
    return infra::FileLock::acquire_for_run(
        config::config_dir() / k_lock_file,
        "Another image update or rollback is already running. Try again later.");
}

std::string valid_services() {
    std::string names;
    for (const auto& [image, service] : UPDATABLE_IMAGES) {
        names += (names.empty() ? "" : ", ") + std::string(image);
    }
    return names;
}

}  // namespace

nlohmann::ordered_json to_json(const DockerUpdateResult& result) {
    nlohmann::ordered_json json;
    json["service"] = result.service;
    json["previous_image"] = result.previous_image;
    json["new_image"] = result.new_image;
    json["success"] = result.success;
    json["rolled_back"] = result.rolled_back;
    json["message"] = result.message;
    json["duration_seconds"] = result.duration_seconds;
    return json;
}

std::optional<std::string_view> compose_service_name(std::string_view image_name) {
    for (const auto& [image, service] : UPDATABLE_IMAGES) {
        if (image == image_name) {
            return service;
        }
    }
    return std::nullopt;
}

bool is_valid_image_tag(std::string_view tag) {
    const auto word = [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
    };
    return !tag.empty() && tag.size() <= 128 && word(tag.front()) &&
           std::all_of(tag.begin(), tag.end(),
                       [&](char c) { return word(c) || c == '.' || c == '-'; });
}

std::string rewrite_image_line(std::string_view line, std::string_view prefix,
                               std::string_view image_name, std::string_view new_tag) {
    if (!infra::trim(line).starts_with(prefix)) {
        return std::string(line);
    }
    const std::size_t indent = line.find_first_not_of(" \t\r\n\f\v");
    return fmt::format("{}image: {}:{}", line.substr(0, indent), repository(image_name), new_tag);
}

namespace {

// The update itself, under the update lock of the caller.
error::Result<DockerUpdateResult> update_locked(std::string_view image_name,
                                                std::string_view service, std::string_view new_tag,
                                                UpdateWait wait,
                                                std::chrono::steady_clock::time_point started) {
    auto config = config::load_config();
    if (!config) {
        return std::unexpected(std::move(config.error()));
    }
    const std::filesystem::path compose = config->docker_compose_path;
    auto place = open_compose_place(compose);
    if (!place || !place->folder.contains(place->name)) {
        return std::unexpected(
            error::NotFound{fmt::format("docker-compose.yml at {}", compose.string())});
    }
    auto file = read_compose(*place);
    if (!file) {
        return std::unexpected(std::move(file.error()));
    }
    const std::string& text = file->text;
    const std::string from_tag = current_tag(text, image_name);
    DockerUpdateResult result{.service = std::string(image_name),
                              .previous_image = repository(image_name) + ":" + from_tag,
                              .new_image = repository(image_name) + ":" + std::string(new_tag)};
    infra::log::info(k_target, "Updating {} from {} to {}", image_name, from_tag, new_tag);

    if (auto copied = infra::write_file_atomic(place->folder, place->backup, text,
                                               infra::FileAccess::private_);
        !copied) {
        return std::unexpected(std::move(copied.error()));
    }
    bool pulled_and_failed = false;
    if (auto pulled = pull(result.new_image, pulled_and_failed); !pulled) {
        // There is nothing to restore.
        if (pulled_and_failed) {
            remove_backup(*place);
        }
        return std::unexpected(std::move(pulled.error()));
    }
    if (auto stopped = run_docker_compose(compose, {"stop", std::string(service)}); !stopped) {
        return std::unexpected(std::move(stopped.error()));
    }
    std::vector<std::string> lines;
    const std::string prefix = "image: " + repository(image_name);
    for (const std::string_view line : infra::split_lines(text)) {
        lines.push_back(rewrite_image_line(line, prefix, image_name, new_tag));
    }
    if (auto written = write_compose(*place, infra::join_lines(lines), file->mode); !written) {
        return std::unexpected(std::move(written.error()));
    }
    if (auto up = run_docker_compose(compose, {"up", "-d", std::string(service)}); !up) {
        return std::unexpected(std::move(up.error()));
    }
    const bool running = wait_until_running(service, wait);
    result.duration_seconds = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started)
            .count());
    if (running) {
        remove_backup(*place);
        result.success = true;
        result.message =
            fmt::format("Successfully updated {} from {} to {}", image_name, from_tag, new_tag);
        record(result);
        infra::log::info(k_target, "Update complete: {}", result.message);
        return result;
    }
    infra::log::warn(k_target, "Service {} unhealthy after update, rolling back", image_name);
    // The text read before the change is the backup copy's; written whole, so a crash during
    // the rollback cannot leave a half-restored Compose file.
    if (auto restored = write_compose(*place, text, file->mode); !restored) {
        return std::unexpected(std::move(restored.error()));
    }
    if (auto restarted = run_docker_compose(compose, {"up", "-d", std::string(service)});
        !restarted) {
        infra::log::error(k_target, "Service {} did not start again after the rollback: {}",
                          image_name, error::app_error_display(restarted.error()));
    }
    result.rolled_back = true;
    result.message = fmt::format(
        "Service {} did not become healthy within {}s. Rolled back to {}.", image_name,
        std::chrono::duration_cast<std::chrono::seconds>(wait.deadline).count(), from_tag);
    record(result);
    remove_backup(*place);
    return result;
}

}  // namespace

error::Result<DockerUpdateResult> update_service_image(std::string_view image_name,
                                                       std::string_view new_tag, UpdateWait wait) {
    const auto started = std::chrono::steady_clock::now();
    const auto service = compose_service_name(image_name);
    if (!service) {
        return std::unexpected(error::Validation{
            fmt::format("Unknown service '{}'. Valid services: {}", image_name, valid_services())});
    }
    // A tag with a line break would add Compose keys that `up` then acts on.
    if (!is_valid_image_tag(new_tag)) {
        return std::unexpected(error::Validation{fmt::format("Invalid image tag '{}'", new_tag)});
    }
    const auto lock = lock_updates();
    if (!lock) {
        return std::unexpected(lock.error());
    }
    return update_locked(image_name, *service, new_tag, wait, started);
}

error::Result<DockerUpdateResult> rollback_service_image(std::string_view image_name,
                                                         UpdateWait wait) {
    const auto started = std::chrono::steady_clock::now();
    const auto service = compose_service_name(image_name);
    if (!service) {
        return std::unexpected(error::Validation{fmt::format("Unknown service '{}'", image_name)});
    }
    // Taken before the history is read, so the tag comes from what the last update recorded.
    const auto lock = lock_updates();
    if (!lock) {
        return std::unexpected(lock.error());
    }
    auto history = load_update_history();
    if (!history) {
        return std::unexpected(std::move(history.error()));
    }
    const auto& records = history->records;
    const auto found = std::find_if(records.rbegin(), records.rend(), [&](const auto& r) {
        return r.service == image_name && r.success && !r.rolled_back;
    });
    if (found == records.rend()) {
        return std::unexpected(error::NotFound{fmt::format(
            "No previous successful update found for '{}'. Cannot rollback.", image_name)});
    }
    const std::string tag = services::native::image_tag_version(found->previous_image);
    if (tag == "unknown") {
        return std::unexpected(error::Validation{
            fmt::format("Cannot determine previous version for '{}'. Previous image: {}",
                        image_name, found->previous_image)});
    }
    if (!is_valid_image_tag(tag)) {
        return std::unexpected(error::Validation{fmt::format("Invalid image tag '{}'", tag)});
    }
    infra::log::info(k_target, "Rolling back {} to previous tag: {}", image_name, tag);
    return update_locked(image_name, *service, tag, wait, started);
}

error::Result<void> run_docker_compose(const std::filesystem::path& compose_file,
                                       const std::vector<std::string>& args,
                                       std::chrono::milliseconds timeout) {
    std::vector<std::string> plugin{"docker", "compose", "-f", compose_file.string()};
    plugin.insert(plugin.end(), args.begin(), args.end());
    auto ran = infra::run_process(infra::Command{.argv = plugin}, timeout);
    if (ran && ran->success()) {
        return {};
    }
    std::vector<std::string> legacy{"docker-compose", "-f", compose_file.string()};
    legacy.insert(legacy.end(), args.begin(), args.end());
    ran = infra::run_process(infra::Command{.argv = legacy}, timeout);
    if (!ran) {
        return std::unexpected(
            error::Docker{"Failed to run docker compose: " + error::reason_text(ran.error())});
    }
    if (!ran->success()) {
        return std::unexpected(error::Docker{"docker compose failed: " + ran->error_text()});
    }
    return {};
}

std::filesystem::path update_history_path() {
    return config::config_dir() / config::k_update_history_file;
}

error::Result<config::UpdateHistory> load_update_history() {
    return config::load_history_file<config::UpdateHistory>(
        update_history_path(), config::parse_update_history, "Failed to parse update history: ");
}

error::Result<std::vector<config::UpdateRecord>> list_update_records() {
    auto history = load_update_history();
    if (!history) {
        return std::unexpected(std::move(history.error()));
    }
    std::vector<config::UpdateRecord> records = std::move(history->records);
    std::ranges::stable_sort(records, std::ranges::greater{}, &config::UpdateRecord::timestamp);
    return records;
}

error::Result<void> append_update_record(const config::UpdateRecord& record) {
    auto history = load_update_history();
    if (!history) {
        return std::unexpected(std::move(history.error()));
    }
    history->records.push_back(record);
    return config::save_history_file(
        update_history_path(), config::update_history_to_toml(*history),
        "Failed to serialize update history: ", infra::FileAccess::shared);
}

}  // namespace corlen::docker_update
