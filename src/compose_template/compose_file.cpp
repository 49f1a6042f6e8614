#include "compose_template/compose_file.hpp"

#include <fmt/format.h>

#include "compose_template/paths.hpp"
#include "compose_template/substitution.hpp"
#include "compose_template/templates.hpp"
#include "config/rules.hpp"
#include "infra/files.hpp"
#include "infra/logging.hpp"
#include "infra/process.hpp"
#include "infra/text.hpp"

namespace corlen::compose_template {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view k_scratch_prefix = ".compose-check-";
constexpr std::string_view k_checked_file = "docker-compose.yml";

// Which program reads Compose files here: the docker plugin, else the standalone one.
std::vector<std::string> compose_program(std::chrono::milliseconds timeout) {
    const auto plugin = infra::run_process(
        infra::Command{.argv = {"docker", "compose", "version"}, .max_output_bytes = 4096},
        timeout);
    if (plugin && plugin->success()) {
        return {"docker", "compose"};
    }
    return {"docker-compose"};
}

// Makes `mirror` stand for `project_dir` in a check: each entry of the folder linked, so relative
// paths and ".env" resolve as they will, and an "env" folder of its own with each env file linked
// and an empty stand-in for each env template not saved yet (the editor saves the Compose file
// before the env files). Nothing is written into `project_dir`.
error::Result<void> mirror_project(const fs::path& project_dir, const fs::path& mirror) {
    std::error_code failed;
    const fs::path source = fs::absolute(project_dir, failed);
    if (failed) {
        return std::unexpected(error::io_error(failed, project_dir.string()));
    }
    const auto link_entries = [](const fs::path& from, const fs::path& into,
                                 auto skip) -> error::Result<void> {
        std::error_code listing;
        for (fs::directory_iterator it(from, listing), end; !listing && it != end;
             it.increment(listing)) {
            const fs::path name = it->path().filename();
            if (skip(name.string())) {
                continue;
            }
            std::error_code linking;
            fs::create_symlink(it->path(), into / name, linking);
            if (linking) {
                return std::unexpected(error::io_error(linking, (into / name).string()));
            }
        }
        // A folder that is missing or cannot be listed is left as it is: the check then says so.
        return {};
    };
    if (auto linked = link_entries(source, mirror,
                                   [](const std::string& name) {
                                       return name.starts_with(k_scratch_prefix) || name == "env" ||
                                              name == k_checked_file;
                                   });
        !linked) {
        return linked;
    }
    const auto env_made = infra::make_real_directories(mirror, "env");
    if (!env_made) {
        return std::unexpected(env_made.error());
    }
    const fs::path& env = *env_made;
    if (auto linked = link_entries(source / "env", env, [](const std::string&) { return false; });
        !linked) {
        return linked;
    }
    for (const std::string_view name : ENV_TEMPLATE_FILES) {
        if (!fs::exists(fs::symlink_status(env / name, failed))) {
            if (auto made = infra::write_file_atomic(env / name, "", infra::FileAccess::private_);
                !made) {
                return made;
            }
        }
    }
    return {};
}

}  // namespace

error::Result<FetchOutcome> download_fragments() {
    std::vector<std::string_view> names;
    for (const auto& fragment : COMPOSE_FRAGMENTS) {
        names.push_back(fragment.file);
    }
    return fetch_missing_templates(fragments_dir(), names, "templates/fragments/", "fragment",
                                   infra::FileAccess::shared);
}

error::Result<std::string> assemble_compose(const ServiceModules& modules) {
    const fs::path dir = fragments_dir();
    if (!path_exists(dir / "core.yml")) {
        return std::unexpected(
            error::NotFound{"core.yml fragment not found. Download fragments first."});
    }
    auto text = infra::read_state_file(dir / "core.yml");
    if (!text) {
        return std::unexpected(std::move(text.error()));
    }
    *text += "\nservices:\n";
    for (const auto& fragment : COMPOSE_FRAGMENTS) {
        if (!fragment.module || !module_enabled(modules, *fragment.module)) {
            continue;
        }
        const fs::path file = dir / fragment.file;
        if (!path_exists(file)) {
            infra::log::warn(k_log_target, "Fragment file {} not found, skipping", fragment.file);
            continue;
        }
        auto part = infra::read_state_file(file);
        if (!part) {
            return std::unexpected(std::move(part.error()));
        }
        *text += *part;
        if (!part->ends_with('\n')) {
            *text += '\n';
        }
        if (text->size() > infra::k_state_file_max_bytes) {
            return std::unexpected(error::Validation{
                fmt::format("The assembled Compose text would be larger than {} MiB",
                            infra::k_state_file_max_bytes >> 20)});
        }
    }
    return text;
}

error::Result<void> check_compose_text(const std::string& text, const fs::path& project_dir,
                                       std::chrono::milliseconds timeout) {
    auto scratch = infra::TempDirectory::create_in(project_dir, k_scratch_prefix);
    if (!scratch) {
        return std::unexpected(std::move(scratch.error()));
    }
    if (auto mirrored = mirror_project(project_dir, scratch->path()); !mirrored) {
        return mirrored;
    }
    const fs::path file = scratch->path() / k_checked_file;
    if (auto written = infra::write_file_atomic(file, text, infra::FileAccess::private_);
        !written) {
        return std::unexpected(std::move(written.error()));
    }
    std::vector<std::string> argv = compose_program(timeout);
    argv.insert(argv.end(), {"-f", file.string(), "--project-directory", scratch->path().string(),
                             "config", "-q"});
    const auto ran = infra::run_process(
        infra::Command{
            .argv = argv, .max_output_bytes = 16384, .output_kept = infra::OutputKept::end},
        timeout);
    if (!ran) {
        infra::log::warn(k_log_target, "Compose file saved unchecked: {}",
                         error::reason_text(ran.error()));
        return {};
    }
    std::error_code ignored;
    if (!ran->success()) {
        // Its complaint names the scratch folder; the user knows the text as the Compose file
        // and the folder as its own.
        std::string complaint = infra::decode_utf8_lossy(ran->err.empty() ? ran->out : ran->err);
        complaint = replace_all(complaint, file.string(), "docker-compose.yml");
        complaint = replace_all(complaint, scratch->path().string(),
                                fs::absolute(project_dir, ignored).string());
        return std::unexpected(error::Validation{"Docker Compose rejects the file: " +
                                                 infra::reason_from_output(complaint)});
    }
    return {};
}

error::Result<fs::path> save_compose_file(const std::string& content) {
    if (content.size() > infra::k_state_file_max_bytes) {
        return std::unexpected(error::Validation{fmt::format(
            "The Compose text is larger than {} MiB", infra::k_state_file_max_bytes >> 20)});
    }
    if (const auto left = first_unfilled_placeholder(content)) {
        return std::unexpected(error::Validation{fmt::format(
            "The Compose text still holds the placeholder {}. Apply the variables first.", *left)});
    }
    const fs::path path = compose_file_path();
    const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
    if (auto made = infra::make_directories(dir); !made) {
        return std::unexpected(std::move(made.error()));
    }
    if (auto checked = check_compose_text(content, dir); !checked) {
        return std::unexpected(std::move(checked.error()));
    }
    if (path_exists(path)) {
        fs::path backup = path;
        backup += ".bak";
        if (auto kept = infra::copy_file_atomic(path, backup, infra::FileAccess::private_); !kept) {
            return std::unexpected(std::move(kept.error()));
        }
    }
    if (auto written = infra::write_file_atomic(path, content, infra::FileAccess::private_);
        !written) {
        return std::unexpected(std::move(written.error()));
    }
    infra::log::info(k_log_target, "Saved compose file to {}", path.string());
    return path;
}

error::Result<std::string> read_compose_file() {
    const fs::path path = compose_file_path();
    if (!path_exists(path)) {
        return std::unexpected(
            error::NotFound{"Docker compose file not found. Download the template first."});
    }
    return infra::read_state_file(path);
}

error::Result<std::string> upload_compose_file(std::string_view hospital_code) {
    if (auto checked = config::require_hospital_code(hospital_code); !checked) {
        return std::unexpected(std::move(checked.error()));
    }
    const fs::path path = compose_file_path();
    if (!path_exists(path)) {
        return std::unexpected(
            error::NotFound{"Docker compose file not found. Save locally first."});
    }
    auto bytes = infra::read_state_file(path);
    if (!bytes) {
        return std::unexpected(std::move(bytes.error()));
    }
    auto client = configured_gcs_client();
    if (!client) {
        return std::unexpected(std::move(client.error()));
    }
    const std::string object = fmt::format("{}/config/docker-compose.yml", hospital_code);
    if (auto stored = gcs_upload(**client, k_backup_bucket, object, *bytes); !stored) {
        return std::unexpected(std::move(stored.error()));
    }
    const std::string gcs_path = fmt::format("gs://{}/{}", k_backup_bucket, object);
    infra::log::info(k_log_target, "Uploaded compose file to {}", gcs_path);
    return gcs_path;
}

}  // namespace corlen::compose_template
