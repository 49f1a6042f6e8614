// Where the program keeps its files. Pure functions: they create nothing.
#pragma once

#include <filesystem>

namespace corlen::config {

// "/usr/local/etc/tavo-corlen": the directory of `corlen.toml` and every other state file. Each
// writer creates it before writing into it.
[[nodiscard]] std::filesystem::path config_dir();

// "daemon.log" in `config_dir()`: where the daemon logs.
[[nodiscard]] std::filesystem::path daemon_log_path();

// "downloads" in `config_dir()`: downloaded packages and JARs, and inbox attachments in a folder
// per message.
[[nodiscard]] std::filesystem::path downloads_path();

// The user's home directory joined with "tavo", or the relative path "tavo" when no home is
// known. Home is `HOME` when set and not empty, else the user database's entry.
[[nodiscard]] std::filesystem::path base_dir();

}  // namespace corlen::config
