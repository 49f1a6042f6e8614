#include "releases/runtime.hpp"

#include <filesystem>

#include <fmt/format.h>
#include <stdio.h>

#include "config/config.hpp"
#include "infra/files.hpp"
#include "infra/logging.hpp"
#include "infra/text.hpp"
#include "releases/archive.hpp"
#include "releases/bucket.hpp"
#include "releases/manifests.hpp"

namespace corlen::releases {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view k_target = "tavo_corlen::releases";

error::Result<std::string> runtime_archive_name(infra::GcsClient& client,
                                                std::string_view version) {
    const auto bytes = download_release_object(client, "jres/jre-manifest.json");
    if (!bytes) {
        return std::unexpected(bytes.error());
    }
    const auto manifest = parse_jre_manifest(*bytes);
    if (!manifest) {
        return std::unexpected(manifest.error());
    }
    const auto platforms = manifest->find(std::string(version));
    const auto file = platforms != manifest->end()
                          ? platforms->second.find(std::string(k_jre_platform))
                          : std::map<std::string, std::string>::const_iterator{};
    if (platforms == manifest->end() || file == platforms->second.end()) {
        return std::unexpected(error::NotFound{
            fmt::format("No JRE found for Java {} on platform {}", version, k_jre_platform)});
    }
    if (auto plain = require_plain_name("JRE archive", file->second); !plain) {
        return std::unexpected(std::move(plain.error()));
    }
    return file->second;
}

// The archive's single top-level entry, extracted into a private folder inside `runtimes` and
// renamed to `target` there only once complete, all relative to the folders opened.
error::Result<void> install_runtime(const fs::path& archive, std::string_view version,
                                    const fs::path& runtimes, const std::string& target) {
    const auto folder = infra::make_real_directories(runtimes, {});
    if (!folder) {
        return std::unexpected(folder.error());
    }
    auto extraction = infra::TempDirectory::create_in(*folder, "." + target + ".extract-");
    if (!extraction) {
        return std::unexpected(std::move(extraction.error()));
    }
    if (auto extracted =
            extract_tar_gz(archive, extraction->folder(), fmt::format("JRE {}", version));
        !extracted) {
        return extracted;
    }
    std::error_code failed;
    fs::directory_iterator entries(extraction->path(), failed);
    if (failed) {
        return std::unexpected(error::io_error(failed, extraction->path().string()));
    }
    if (entries == fs::directory_iterator()) {
        return std::unexpected(error::Internal{"JRE tarball extracted empty"});
    }
    const std::string root = entries->path().filename().string();
    (void)folder->remove(target);
    if (::renameat(extraction->folder().fd(), root.c_str(), folder->fd(), target.c_str()) != 0) {
        return std::unexpected(error::io_error_from_errno((*folder / target).string()));
    }
    return {};
}

}  // namespace

error::Result<void> ensure_java_runtime(std::string_view version) {
    if (!infra::is_plain_file_name(version)) {
        return std::unexpected(
            error::Validation{fmt::format("'{}' is not a valid Java version", version)});
    }
    const auto config = config::load_config();
    if (!config) {
        return std::unexpected(config.error());
    }
    const fs::path runtimes = config::default_jres_dir(*config);
    const std::string name = fmt::format("temurin-{}", version);
    const fs::path target = runtimes / name;
    const fs::path java = target / "bin" / "java";
    std::error_code ignored;
    if (fs::exists(java, ignored)) {
        return {};
    }
    infra::log::info(k_target, "JRE {} not found locally, downloading...", version);
    auto client = configured_release_client();
    if (!client) {
        return std::unexpected(std::move(client.error()));
    }
    const auto file = runtime_archive_name(**client, version);
    if (!file) {
        return std::unexpected(file.error());
    }
    auto scratch = infra::TempDirectory::create("tavo-jre-");
    if (!scratch) {
        return std::unexpected(std::move(scratch.error()));
    }
    const fs::path archive = scratch->path() / *file;
    const auto size = download_release_to_file(**client, "jres/" + *file, archive);
    if (!size) {
        return std::unexpected(size.error());
    }
    infra::log::info(k_target, "Downloaded JRE {} ({}), extracting...", version,
                     megabytes_text(*size));
    if (auto installed = install_runtime(archive, version, runtimes, name); !installed) {
        return installed;
    }
    if (!fs::exists(java, ignored)) {
        return std::unexpected(error::Internal{fmt::format(
            "JRE {} extracted but java binary not found at {}", version, java.string())});
    }
    infra::log::info(k_target, "JRE {} installed at {}", version, target.string());
    return {};
}

}  // namespace corlen::releases
