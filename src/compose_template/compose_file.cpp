#include "compose_template/compose_file.hpp"

#include <algorithm>
#include <vector>

#include <fmt/format.h>
#include <unistd.h>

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

// Earlier versions checked in a folder of this name inside the project folder.
constexpr std::string_view k_old_scratch_prefix = ".compose-check-";
constexpr std::string_view k_scratch_prefix = "tavo-corlen-compose-check-";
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

// Links each entry of the folder `from` into `into` (the entry's own path as the target) but
// those `skip` names. A folder that is missing or cannot be listed is left as it is: the check
// then says so.
template <class Skip>
error::Result<void> link_entries(const fs::path& from, const infra::Directory& into, Skip skip) {
    std::error_code listing;
    for (fs::directory_iterator it(from, listing), end; !listing && it != end;
         it.increment(listing)) {
        const std::string name = it->path().filename().string();
        if (skip(name)) {
            continue;
        }
        if (::symlinkat(it->path().c_str(), into.fd(), name.c_str()) != 0) {
            return std::unexpected(error::io_error_from_errno((into / name).string()));
        }
    }
    return {};
}

// How many folders above its own a path in `text` may climb: one per "..", at most.
std::size_t steps_up_in(std::string_view text) {
    std::size_t steps = 0;
    for (std::size_t at = text.find(".."); at != std::string_view::npos;
         at = text.find("..", at + 2)) {
        ++steps;
    }
    return steps;
}

// Makes a folder in the private `scratch` stand for the project folder `project` (absolute and
// normal) in a check, at `scratch` joined with `project`'s own path, so that every path of the
// Compose text reads what it reads from the real folder: each entry of `project` linked, and in
// each of the `steps_up` folders above it each entry but the one on the way down, so "../" paths
// reach the real folders around it. An "env" folder of its own holds a link to each env file and
// an empty stand-in for each env template not saved yet (the editor saves the Compose file before
// the env files). Nothing is written outside `scratch`. Answers the folder standing for `project`.
error::Result<infra::Directory> mirror_project(const fs::path& project,
                                               const infra::Directory& scratch,
                                               std::size_t steps_up) {
    std::vector<fs::path> chain{project};  // `project`, then each folder above it
    while (chain.back().has_relative_path()) {
        chain.push_back(chain.back().parent_path());
    }
    const std::size_t linked = std::min(steps_up, chain.size() - 1);
    infra::Directory folder = scratch;
    for (std::size_t level = chain.size() - 1; level > 0; --level) {
        const std::string down = chain[level - 1].filename().string();
        if (level <= linked) {
            if (auto done = link_entries(chain[level], folder,
                                         [&](const std::string& name) { return name == down; });
                !done) {
                return std::unexpected(std::move(done.error()));
            }
        }
        auto below = folder.make_folder(down);
        if (!below) {
            return std::unexpected(std::move(below.error()));
        }
        folder = std::move(*below);
    }
    if (auto linked_entries = link_entries(project, folder,
                                           [](const std::string& name) {
                                               return name.starts_with(k_old_scratch_prefix) ||
                                                      name == "env" || name == k_checked_file;
                                           });
        !linked_entries) {
        return std::unexpected(std::move(linked_entries.error()));
    }
    auto env = folder.make_folder("env");
    if (!env) {
        return std::unexpected(std::move(env.error()));
    }
    if (auto linked_env =
            link_entries(project / "env", *env, [](const std::string&) { return false; });
        !linked_env) {
        return std::unexpected(std::move(linked_env.error()));
    }
    for (const std::string_view name : ENV_TEMPLATE_FILES) {
        if (!env->contains(name)) {
            if (auto made = infra::write_file_atomic(*env, name, "", infra::FileAccess::private_);
                !made) {
                return std::unexpected(std::move(made.error()));
            }
        }
    }
    return folder;
}

// Earlier versions checked in a folder inside the project folder, and a check cut short left it
// there with the unsaved text and its passwords.
void remove_old_scratch_folders(const fs::path& project) {
    const auto folder = infra::Directory::open(project);
    if (!folder) {
        return;
    }
    std::vector<std::string> stale;
    std::error_code listing;
    for (fs::directory_iterator it(project, listing), end; !listing && it != end;
         it.increment(listing)) {
        const std::string name = it->path().filename().string();
        std::error_code ignored;
        if (name.starts_with(k_old_scratch_prefix) && it->is_directory(ignored) &&
            !it->is_symlink(ignored)) {
            stale.push_back(name);
        }
    }
    for (const std::string& name : stale) {
        if (auto removed = folder->remove(name); !removed) {
            infra::log::warn(k_log_target, "A check folder of an earlier version stays: {}",
                             error::reason_text(removed.error()));
        }
    }
}

}  // namespace

error::Result<FetchOutcome> download_fragments() {
    std::vector<std::string_view> names;
    for (const auto& fragment : COMPOSE_FRAGMENTS) {
        names.push_back(fragment.file);
    }
    const auto dir = fragments_dir();
    if (!dir) {
        return std::unexpected(dir.error());
    }
    return fetch_missing_templates(*dir, names, "templates/fragments/", "fragment",
                                   infra::FileAccess::shared);
}

error::Result<std::string> assemble_compose(const ServiceModules& modules) {
    const auto found = fragments_dir();
    if (!found) {
        return std::unexpected(found.error());
    }
    const fs::path& dir = *found;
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
    std::error_code failed;
    fs::path project = fs::absolute(project_dir, failed).lexically_normal();
    if (failed) {
        return std::unexpected(error::io_error(failed, project_dir.string()));
    }
    if (!project.has_filename() && project.has_relative_path()) {
        project = project.parent_path();  // "dir/" normalised keeps its slash
    }
    remove_old_scratch_folders(project);
    // Private to this account, and outside the project folder: a check cut short leaves the
    // unsaved text (passwords and all) nowhere another account can read it.
    auto scratch = infra::TempDirectory::create(k_scratch_prefix);
    if (!scratch) {
        return std::unexpected(std::move(scratch.error()));
    }
    // A ".env" value may hold "../" too, and reaches paths through interpolation.
    const auto dot_env = infra::read_state_file(project / ".env");
    const std::size_t steps_up = steps_up_in(text) + (dot_env ? steps_up_in(*dot_env) : 0);
    auto mirror = mirror_project(project, scratch->folder(), steps_up);
    if (!mirror) {
        return std::unexpected(std::move(mirror.error()));
    }
    if (auto written =
            infra::write_file_atomic(*mirror, k_checked_file, text, infra::FileAccess::private_);
        !written) {
        return std::unexpected(std::move(written.error()));
    }
    const fs::path file = *mirror / k_checked_file;
    std::vector<std::string> argv = compose_program(timeout);
    argv.insert(argv.end(), {"-f", file.string(), "--project-directory", mirror->path().string(),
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
    if (!ran->success()) {
        // Its complaint names the folder standing for the project's, which is the project's own
        // path below the scratch folder; the user knows the text as the Compose file.
        std::string complaint = infra::decode_utf8_lossy(ran->err.empty() ? ran->out : ran->err);
        complaint = replace_all(complaint, file.string(), "docker-compose.yml");
        complaint = replace_all(complaint, scratch->path().string(), "");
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
    const auto configured = compose_file_path();
    if (!configured) {
        return std::unexpected(configured.error());
    }
    const fs::path& path = *configured;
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
    const auto configured = compose_file_path();
    if (!configured) {
        return std::unexpected(configured.error());
    }
    const fs::path& path = *configured;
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
    const auto configured = compose_file_path();
    if (!configured) {
        return std::unexpected(configured.error());
    }
    const fs::path& path = *configured;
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
