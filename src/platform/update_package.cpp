#include "platform/update_package.hpp"

#include <fmt/format.h>

#include "platform/privileged.hpp"
#include "platform/support.hpp"
#include "platform/system_service.hpp"

namespace corlen::platform {
namespace {

error::AppError failed(std::string text) {
    return error::Internal{std::move(text)};
}

#if defined(__APPLE__)

error::Result<UpdateInstalled> install(const std::filesystem::path& package) {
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

error::Result<UpdateInstalled> install(const std::filesystem::path& package) {
    if (auto installed = run_dpkg(package); !installed) {
        return std::unexpected(std::move(installed.error()));
    }
    auto before = system_service_status();
    if (before && !before->installed) {
        return UpdateInstalled::no_service;
    }
    if (auto restarted = restart_system_service(); !restarted) {
        return std::unexpected(
            failed("Update installed, but the service did not restart: " + restarted.error()));
    }
    // A unit that fails at once is left inactive or waiting to be restarted, without a process.
    const auto after = system_service_status();
    if (!after) {
        return std::unexpected(
            failed("Update installed, but the service did not restart: " + after.error()));
    }
    if (!after->running) {
        return std::unexpected(
            failed("Update installed, but the service is not running after its restart: " +
                   after->detail));
    }
    return UpdateInstalled::restarted;
}

#endif

}  // namespace

error::Result<UpdateInstalled> install_update_package(const std::filesystem::path& package) {
    return install(package);
}

}  // namespace corlen::platform
