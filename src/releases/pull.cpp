#include "releases/pull.hpp"

#include <chrono>
#include <filesystem>
#include <set>

#include <fmt/format.h>
#include <stdio.h>
#include <sys/stat.h>

#include "config/config.hpp"
#include "infra/files.hpp"
#include "infra/logging.hpp"
#include "infra/process.hpp"
#include "infra/text.hpp"
#include "releases/archive.hpp"
#include "releases/bucket.hpp"
#include "releases/manifests.hpp"
#include "releases/runtime.hpp"
#include "releases/service_versions.hpp"
#include "services/native/native.hpp"

namespace corlen::releases {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view k_target = "tavo_corlen::releases";
constexpr auto k_nginx_timeout = 30s;
// The front end's folder is served by nginx's workers, which run as another user.
constexpr mode_t k_served_folder = 0755;

struct PulledBuild {
    std::string meta_bytes;
    JarBuildMeta meta;
};

error::Result<PulledBuild> fetch_build_meta(infra::GcsClient& client, std::string_view name) {
    auto bytes = download_release_object(client, fmt::format("jars/{}/latest/meta.json", name));
    if (!bytes) {
        return std::unexpected(std::move(bytes.error()));
    }
    auto meta = parse_jar_build_meta(*bytes);
    if (!meta) {
        return std::unexpected(std::move(meta.error()));
    }
    return PulledBuild{std::move(*bytes), std::move(*meta)};
}

bool entry_exists(const fs::path& path) {
    std::error_code ignored;
    return fs::exists(fs::symlink_status(path, ignored));
}

error::Result<JarPullResult> pull_service_jar(infra::GcsClient& client,
                                              const config::CorlenConfig& config,
                                              std::string_view name) {
    auto build = fetch_build_meta(client, name);
    if (!build) {
        return std::unexpected(std::move(build.error()));
    }
    const fs::path jars_dir = config::default_jars_dir(config);
    // The folder is opened once: whoever owns it may swap what is in it meanwhile.
    const auto folder = infra::make_real_directories(jars_dir, {});
    if (!folder) {
        return std::unexpected(folder.error());
    }
    const std::string jar = fmt::format("{}.jar", name);
    auto staged = StagedDownload::fetch(client, fmt::format("jars/{}/latest/{}.jar", name, name),
                                        *folder, jar);
    if (!staged) {
        return std::unexpected(std::move(staged.error()));
    }
    if (auto installed = staged->commit_keeping_previous(jar + ".bak"); !installed) {
        return std::unexpected(std::move(installed.error()));
    }
    const double size = megabytes(staged->size_bytes());
    if (auto written =
            infra::write_file_atomic(*folder, fmt::format("{}.meta.json", name), build->meta_bytes);
        !written) {
        return std::unexpected(std::move(written.error()));
    }
    infra::log::info(k_target, "Pulled {} (sha: {}, {})", name, build->meta.short_sha,
                     megabytes_text(size));
    return JarPullResult{.service = std::string(name),
                         .success = true,
                         .local_path = (*folder / jar).string(),
                         .short_sha = build->meta.short_sha,
                         .size_mb = size,
                         .message = "OK"};
}

// Replaces the content of `live` with the folder `fresh` beside it in the open folder `parent`;
// the previous content becomes "{live}.bak" (an older backup is dropped first, so two versions
// never mix). When the new content cannot be renamed into place, the previous content is put
// back. Every step is relative to `parent`: a link someone swaps in is neither followed nor
// removed through.
error::Result<void> swap_into_place(const infra::Directory& parent, const std::string& fresh,
                                    const std::string& live) {
    const std::string backup = live + ".bak";
    if (auto dropped = parent.remove(backup); !dropped) {
        return dropped;
    }
    const int at = parent.fd();
    const bool had_live = parent.contains(live);
    if (had_live && ::renameat(at, live.c_str(), at, backup.c_str()) != 0) {
        return std::unexpected(error::io_error_from_errno((parent / backup).string()));
    }
    if (::renameat(at, fresh.c_str(), at, live.c_str()) != 0) {
        const auto failed = error::io_error_from_errno((parent / live).string());
        if (had_live) {
            ::renameat(at, backup.c_str(), at, live.c_str());
        }
        return std::unexpected(failed);
    }
    return {};
}

error::Result<void> install_frontend_bundle(const fs::path& bundle) {
    const fs::path live(k_frontend_dir);
    const auto parent = infra::make_real_directories(live.parent_path(), {});
    if (!parent) {
        return std::unexpected(parent.error());
    }
    const std::string name = live.filename().string();
    auto fresh = infra::TempDirectory::create_in(*parent, "." + name + ".new-");
    if (!fresh) {
        return std::unexpected(std::move(fresh.error()));
    }
    if (auto extracted = extract_tar_gz(bundle, fresh->folder(), k_frontend_service); !extracted) {
        return extracted;
    }
    if (::fchmod(fresh->folder().fd(), k_served_folder) != 0) {
        return std::unexpected(error::io_error_from_errno(fresh->path().string()));
    }
    return swap_into_place(*parent, fresh->path().filename().string(), name);
}

// Puts `config` at `path` only when nginx accepts it: written in place, checked with `nginx -t`,
// and on a refusal the previous file (or none) is put back. True when it stays. When nginx
// cannot be run there is no nginx to break, so the file stays.
error::Result<bool> place_checked_nginx_config(const fs::path& path, std::string_view config) {
    std::optional<std::string> previous;
    if (entry_exists(path)) {
        auto text = infra::read_state_file(path);
        if (!text) {
            return std::unexpected(std::move(text.error()));
        }
        previous = std::move(*text);
    }
    if (auto written = infra::write_file_atomic(path, config); !written) {
        return std::unexpected(std::move(written.error()));
    }
    const auto tested = infra::run_process({.argv = {"nginx", "-t"}}, k_nginx_timeout);
    if (!tested || tested->success()) {
        return true;
    }
    if (previous) {
        if (auto restored = infra::write_file_atomic(path, *previous); !restored) {
            return std::unexpected(std::move(restored.error()));
        }
    } else if (std::error_code failed; !fs::remove(path, failed) && failed) {
        return std::unexpected(error::io_error(failed, path.string()));
    }
    infra::log::warn(k_target,
                     "nginx refused the published configuration, keeping the previous one: {}",
                     tested->error_text());
    return false;
}

// The published nginx configuration, then a reload; a missing template skips both, and so does
// one that `nginx -t` refuses.
error::Result<void> install_nginx_config(infra::GcsClient& client) {
    auto config = download_release_object(client, "templates/nginx/tavo-quillet.conf");
    if (!config) {
        infra::log::warn(k_target, "Failed to download nginx config template: {}", config.error());
        return {};
    }
    const fs::path path(k_nginx_config_path);
    std::error_code ignored;
    fs::create_directories(path.parent_path(), ignored);
    const auto placed = place_checked_nginx_config(path, *config);
    if (!placed) {
        return std::unexpected(placed.error());
    }
    if (!*placed) {
        return {};
    }
    // Its outcome is the operator's to see in nginx's own log.
    (void)infra::run_process({.argv = {"nginx", "-s", "reload"}}, k_nginx_timeout);
    return {};
}

error::Result<JarPullResult> pull_frontend(infra::GcsClient& client,
                                           const config::CorlenConfig& config) {
    auto build = fetch_build_meta(client, k_frontend_service);
    if (!build) {
        return std::unexpected(std::move(build.error()));
    }
    auto scratch = infra::TempDirectory::create("tavo-quillet-");
    if (!scratch) {
        return std::unexpected(std::move(scratch.error()));
    }
    const fs::path bundle = scratch->path() / "tavo-quillet.tar.gz";
    auto size =
        download_release_to_file(client, "jars/tavo-quillet/latest/tavo-quillet.tar.gz", bundle);
    if (!size) {
        return std::unexpected(std::move(size.error()));
    }
    if (auto installed = install_frontend_bundle(bundle); !installed) {
        return std::unexpected(std::move(installed.error()));
    }
    if (auto nginx = install_nginx_config(client); !nginx) {
        return std::unexpected(std::move(nginx.error()));
    }
    const auto jars = infra::make_real_directories(config::default_jars_dir(config), {});
    if (!jars) {
        return std::unexpected(jars.error());
    }
    if (auto written = infra::write_file_atomic(*jars, "tavo-quillet.meta.json", build->meta_bytes);
        !written) {
        return std::unexpected(std::move(written.error()));
    }
    infra::log::info(k_target, "Pulled tavo-quillet (sha: {}, {})", build->meta.short_sha,
                     megabytes_text(*size));
    return JarPullResult{.service = std::string(k_frontend_service),
                         .success = true,
                         .local_path = std::string(k_frontend_dir),
                         .short_sha = build->meta.short_sha,
                         .size_mb = *size,
                         .message = "OK"};
}

// The Java version of a pulled service: its installed build's, else the service table's.
std::optional<std::string> java_version_of(std::string_view service) {
    const auto meta = services::native::read_local_jar_meta(service);
    if (meta && *meta) {
        return (*meta)->java_version;
    }
    if (const auto version = services::native::required_java_version(service)) {
        return std::string(*version);
    }
    return std::nullopt;
}

}  // namespace

error::Result<JarPullResult> pull_jar(std::string_view name) {
    if (!services::native::is_native_service_name(name)) {
        return std::unexpected(unknown_jar_service(name));
    }
    const auto config = config::load_config();
    if (!config) {
        return std::unexpected(config.error());
    }
    auto client = configured_release_client();
    if (!client) {
        return std::unexpected(std::move(client.error()));
    }
    if (name == k_frontend_service) {
        return pull_frontend(**client, *config);
    }
    return pull_service_jar(**client, *config, name);
}

PullAllResult pull_service_jars(const std::vector<std::string>& names) {
    PullAllResult all;
    for (const std::string& name : names) {
        auto pulled = pull_jar(name);
        if (pulled) {
            all.total_size_mb += pulled->size_mb;
            all.results.push_back(std::move(*pulled));
        } else {
            all.results.push_back(
                {.service = name, .message = error::user_message(pulled.error())});
        }
    }
    std::set<std::string> versions;
    for (const JarPullResult& result : all.results) {
        if (result.success) {
            if (auto version = java_version_of(result.service)) {
                versions.insert(std::move(*version));
            }
        }
    }
    for (const std::string& version : versions) {
        if (auto ensured = ensure_java_runtime(version); !ensured) {
            infra::log::warn(k_target, "Failed to ensure JRE {}: {}", version, ensured.error());
        }
    }
    return all;
}

nlohmann::ordered_json serialize_jar_pull_result(const JarPullResult& result) {
    return {{"service", result.service},       {"success", result.success},
            {"local_path", result.local_path}, {"short_sha", result.short_sha},
            {"size_mb", result.size_mb},       {"message", result.message}};
}

nlohmann::ordered_json serialize_pull_all_result(const PullAllResult& result) {
    nlohmann::ordered_json results = nlohmann::ordered_json::array();
    for (const JarPullResult& one : result.results) {
        results.push_back(serialize_jar_pull_result(one));
    }
    return {{"results", std::move(results)}, {"total_size_mb", result.total_size_mb}};
}

}  // namespace corlen::releases
