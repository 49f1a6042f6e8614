/*
 * Puts the service's program and log directory in place, takes the program away again, and gives
 * the managers' layers helpers for error texts, program runs and number parsing. Directories are
 * opened once and then worked on through their descriptors, so a path swapped in between does not
 * redirect a later step. Installation stops at its first failure and undoes nothing: a copied
 * program stays when the log directory cannot be made.
 */
#include "platform/support.hpp"

#include <cerrno>
#include <charconv>

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "infra/files.hpp"
#include "infra/process.hpp"
#include "infra/text.hpp"

namespace corlen::platform {

namespace fs = std::filesystem;

error::Result<void> install_service_executable(const fs::path& executable) {
    const fs::path target(k_service_executable);
    const fs::path path = target.parent_path();
    // With the target /usr/local/lib/tavo-corlen/tavo-corlen, the base is /usr/local/lib and the
    // part below it is tavo-corlen.
    const auto dir = infra::make_real_directories(path.parent_path(), path.filename());
    if (!dir) {
        return std::unexpected(dir.error());
    }
    // Whoever may write the directory may swap the program that root runs.
    if (::geteuid() == 0 && (::fchown(dir->fd(), 0, 0) != 0 || ::fchmod(dir->fd(), 0755) != 0)) {
        // Reads errno, so no other system call may come between the failed one and this line.
        return std::unexpected(error::io_error_from_errno(path.string()));
    }
    // Copied only after the directory's owner and mode are set, so as root the program does not
    // appear in a folder that others may still write.
    return infra::copy_file_atomic(executable, *dir, target.filename().string(),
                                   infra::FileAccess::executable);
}

ServiceResult<void> install_service_files() {
    const auto executable = infra::running_executable();
    if (!executable) {
        return std::unexpected(
            fmt::format("Cannot determine executable path: {}", executable.error().message()));
    }
    if (auto copied = install_service_executable(*executable); !copied) {
        return std::unexpected(fmt::format("Failed to install executable {} (run as root?): {}",
                                           k_service_executable,
                                           system_error_text(copied.error())));
    }
    const fs::path log_dir(k_service_log_dir);
    if (auto made = infra::make_real_directories(log_dir.parent_path(), log_dir.filename());
        !made) {
        return std::unexpected(fmt::format("Failed to create log directory {}: {}",
                                           k_service_log_dir, system_error_text(made.error())));
    }
    return {};
}

std::expected<void, std::error_code> remove_service_executable() {
    const fs::path target(k_service_executable);
    const fs::path path = target.parent_path();
    // Removed in the folder as opened, never through a link put in its place.
    const auto dir = infra::open_real_directories(path.parent_path(), path.filename());
    if (!dir) {
        const auto* io = dir.error().get_if<error::Io>();
        // A missing folder means there is nothing to remove, which makes a repeated removal
        // succeed.
        if (io != nullptr && io->code == std::errc::no_such_file_or_directory) {
            return {};
        }
        // The result can hold only an error code, so an error of another kind becomes a general
        // input/output error.
        return std::unexpected(io != nullptr ? io->code
                                             : std::make_error_code(std::errc::io_error));
    }
    if (::unlinkat(dir->fd(), target.filename().c_str(), 0) != 0 && errno != ENOENT) {
        return std::unexpected(std::error_code(errno, std::generic_category()));
    }
    // The outcome is ignored on purpose: the program is already gone, and a folder that holds
    // other files or cannot be opened simply stays.
    if (const auto parent = infra::Directory::open(path.parent_path())) {
        ::unlinkat(parent->fd(), path.filename().c_str(), AT_REMOVEDIR);  // only when empty
    }
    return {};
}

std::string system_error_text(const error::AppError& error) {
    if (const auto* io = error.get_if<error::Io>();
        io != nullptr && io->code != std::errc::timed_out) {
        // A link refused in place of a folder is named, not only "too many levels of links".
        return io->code == std::errc::too_many_symbolic_link_levels ? io->description
                                                                    : io->code.message();
    }
    return error::app_error_display(error);
}

error::Result<infra::ProcessOutput> run_program(std::string_view program,
                                                std::vector<std::string> arguments,
                                                std::chrono::milliseconds timeout) {
    infra::Command command;
    command.argv.emplace_back(program);
    for (std::string& argument : arguments) {
        command.argv.push_back(std::move(argument));
    }
    return infra::run_process(command, timeout);
}

// `from_chars` skips no blanks and takes no plus sign, and `stop` must reach the end: "42" gives
// 42, while "+42", "42 " and 4294967296 (one above the maximum) give nothing.
std::optional<std::uint32_t> parse_u32(std::string_view text) {
    std::uint32_t value = 0;
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    if (text.empty() || error != std::errc{} || stop != end) {
        return std::nullopt;
    }
    return value;
}

}  // namespace corlen::platform
