// What the service managers' layers share: the installed copy of the executable, the texts of
// failed calls and the runs of the managers' programs. Internal to the platform library.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "error/error.hpp"
#include "infra/process.hpp"
#include "platform/system_service.hpp"

namespace corlen::platform {

// The first steps of either manager's installation: finds the running executable, installs its
// copy (`install_service_executable`) and creates `k_service_log_dir`. Fails with "Cannot
// determine executable path: <error>", "Failed to install executable <path> (run as root?):
// <error>" or "Failed to create log directory <dir>: <error>".
[[nodiscard]] ServiceResult<void> install_service_files();

// Copies `executable` to `k_service_executable` (mode 0755, replaced whole), first making its
// directory root's alone (0755) when running as root. Fails with the system error.
[[nodiscard]] error::Result<void> install_service_executable(
    const std::filesystem::path& executable);

// Removes `k_service_executable` and its directory when empty; a missing file is no failure.
[[nodiscard]] std::expected<void, std::error_code> remove_service_executable();

// The system's message for a failed call ("Permission denied"); a time-out is described by the
// runner itself, because its code's message ("Connection timed out") would mislead, and so is a
// link refused in place of a folder (`infra::make_real_directories`), naming the folder.
[[nodiscard]] std::string system_error_text(const error::AppError& error);

// Runs `program` with `arguments` (found on PATH) to its end, killed after `timeout`.
[[nodiscard]] error::Result<infra::ProcessOutput> run_program(std::string_view program,
                                                              std::vector<std::string> arguments,
                                                              std::chrono::milliseconds timeout);

// `text` read whole as an unsigned 32-bit decimal number.
[[nodiscard]] std::optional<std::uint32_t> parse_u32(std::string_view text);

}  // namespace corlen::platform
