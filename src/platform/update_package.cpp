#include "platform/update_package.hpp"

#include <fmt/format.h>

#include "platform/daemon_status.hpp"
#include "platform/privileged.hpp"
#include "platform/support.hpp"
#include "platform/system_service.hpp"

namespace corlen::platform {
namespace {

error::AppError failed(std::string text) {
    return error::Internal{std::move(text)};
}

#if defined(__APPLE__)

error::Result<UpdateInstalled> install(const std::filesystem::path& package,
                                       std::string_view /*version*/,
                                       std::chrono::milliseconds /*answer_wait*/) {
    const auto output = run_program("open", {package.string()}, k_package_install_timeout);
    if (!output) {
        return std::unexpected(failed("open failed: " + system_error_text(output.error())));
    }
    if (!output->success()) {
        return std::unexpected(failed("open failed: " + output->error_text()));
    }
    return UpdateInstalled::opened;
}

#else

error::Result<void> run_dpkg(const std::filesystem::path& package) {
    const auto run = run_as_root({"dpkg", "-i", "--", package.string()}, k_package_install_timeout);
    if (!run) {
        if (run.error().is<error::PermissionDenied>()) {
            return std::unexpected(run.error());
        }
        return std::unexpected(failed("dpkg failed: " + system_error_text(run.error())));
    }
    if (!run->output.success()) {
        return std::unexpected(failed("dpkg install failed: " + run->output.error_text()));
    }
    return {};
}

error::Result<UpdateInstalled> install(const std::filesystem::path& package,
                                       std::string_view version,
                                       std::chrono::milliseconds answer_wait) {
    if (auto installed = run_dpkg(package); !installed) {
        return std::unexpected(std::move(installed.error()));
    }
    // The package's postinst has restarted the service; only the daemon's own answer tells which
    // program runs now. A service whose state cannot be read may still be there: it is asked.
    const auto service = system_service_status();
    if (service && !service->installed) {
        return UpdateInstalled::no_service;
    }
    if (auto answered = expect_daemon_version(version, answer_wait); !answered) {
        return std::unexpected(failed("Update installed, but " + answered.error()));
    }
    return UpdateInstalled::restarted;
}

#endif

}  // namespace

error::Result<UpdateInstalled> install_update_package(const std::filesystem::path& package,
                                                      std::string_view version,
                                                      std::chrono::milliseconds answer_wait) {
    return install(package, version, answer_wait);
}

}  // namespace corlen::platform
