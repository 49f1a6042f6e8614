// Whether a folder can serve as the LAN share of the backups and the shipped binary logs.
//
// Thread safety: no state; two checks of one folder at once share the probe file's name, and
// each only ever replaces it whole.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace corlen::backup {

// The file the check writes into the folder and removes again.
inline constexpr std::string_view k_lan_probe_file = ".tavo-probe";
inline constexpr std::string_view k_lan_probe_content = "tavo-corlen write test";

// Checks that `path` (links followed) is a folder this process can write to, by writing
// `k_lan_probe_file` there (replacing a file or link of that name, never writing through it) and
// removing it again; a failed removal is ignored. On failure the reason as the person sees it:
// "Path does not exist", "Path is not a directory", or "Path is not writable: <system message>".
// Changes nothing else; the configuration is not touched.
[[nodiscard]] std::expected<void, std::string> validate_lan_path(const std::filesystem::path& path);

}  // namespace corlen::backup
