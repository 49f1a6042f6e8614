#include "compose_template/paths.hpp"

#include <system_error>

#include "config/config.hpp"
#include "config/paths.hpp"
#include "infra/files.hpp"

namespace corlen::compose_template {
namespace {

error::Result<std::filesystem::path> beside_compose_file(const char* folder) {
    auto file = compose_file_path();
    if (!file) {
        return file;
    }
    // Only a root has no parent; a bare file name has the empty relative one, so the folder is
    // then relative.
    if (file->empty() || *file == file->root_path()) {
        return compose_dir() / folder;
    }
    return file->parent_path() / folder;
}

}  // namespace

std::filesystem::path compose_dir() {
    return config::base_dir() / "docker";
}

error::Result<std::filesystem::path> compose_file_path() {
    // Never the defaults' folder for a file that does not read: the deployment's passwords would
    // be written, and its files uploaded, from a folder the administrator did not choose.
    const auto config = config::load_config();
    if (!config) {
        return std::unexpected(config.error());
    }
    if (!config->docker_compose_path.empty()) {
        return config->docker_compose_path;
    }
    return compose_dir() / "docker-compose.yml";
}

error::Result<std::filesystem::path> env_dir() {
    return beside_compose_file("env");
}

error::Result<std::filesystem::path> fragments_dir() {
    return beside_compose_file("fragments");
}

error::Result<std::filesystem::path> make_beside_compose_file(const std::filesystem::path& folder) {
    return infra::make_real_directories(folder.parent_path(), folder.filename());
}

bool path_exists(const std::filesystem::path& path) {
    std::error_code ignored;
    return std::filesystem::exists(std::filesystem::symlink_status(path, ignored));
}

}  // namespace corlen::compose_template
