// Where the deployment's Compose file lives, with its "fragments" and "env" folders beside it.
// Every path is derived afresh at each call from the configuration; nothing is cached or created.
//
// Thread safety: free of shared state.
#pragma once

#include <filesystem>

#include "error/error.hpp"

namespace corlen::compose_template {

// `base_dir` joined with "docker".
[[nodiscard]] std::filesystem::path compose_dir();

// The configuration's `docker_compose_path` when it is not empty, else `compose_dir` joined with
// "docker-compose.yml". Fails with the error of `config::load_config`: a missing file gives the
// defaults there, and one that cannot be read or parsed is no reason to use them.
[[nodiscard]] error::Result<std::filesystem::path> compose_file_path();

// The parent folder of `compose_file_path` joined with "env" / "fragments", or `compose_dir`
// joined with it when that path has no parent folder. A bare file name has the empty relative
// parent, so the answer is then the relative "env" / "fragments". Fails as `compose_file_path`.
[[nodiscard]] error::Result<std::filesystem::path> env_dir();
[[nodiscard]] error::Result<std::filesystem::path> fragments_dir();

// Makes `folder`, one of the folders beside the Compose file (`env_dir`, `fragments_dir`), with no
// link in its place: the Compose file's own folder is the configured one, taken as it is; its
// folders hold env files with passwords and must not be redirected. Fails with `Io` as
// `infra::make_real_directories` does.
[[nodiscard]] error::Result<std::filesystem::path> make_beside_compose_file(
    const std::filesystem::path& folder);

// Whether anything (a link included, even a dangling one) is at `path`; a path that cannot be
// examined counts as nothing there.
[[nodiscard]] bool path_exists(const std::filesystem::path& path);

}  // namespace corlen::compose_template
