#include "platform/system_service.hpp"

#if defined(__APPLE__)
#include "platform/macos/launchd.hpp"
#else
#include "platform/linux/systemd.hpp"
#endif

namespace corlen::platform {

#if defined(__APPLE__)

std::string_view service_platform_name() {
    return "macOS (launchd)";
}
ServiceResult<std::string> install_system_service() {
    return macos::launchd_install();
}
ServiceResult<std::string> uninstall_system_service() {
    return macos::launchd_uninstall();
}
ServiceResult<std::string> start_system_service() {
    return macos::launchd_start();
}
ServiceResult<std::string> stop_system_service() {
    return macos::launchd_stop();
}
ServiceResult<SystemServiceStatus> system_service_status() {
    return macos::launchd_status();
}

#else

std::string_view service_platform_name() {
    return "Linux (systemd)";
}
ServiceResult<std::string> install_system_service() {
    return linux::systemd_install();
}
ServiceResult<std::string> uninstall_system_service() {
    return linux::systemd_uninstall();
}
ServiceResult<std::string> start_system_service() {
    return linux::systemd_start();
}
ServiceResult<std::string> stop_system_service() {
    return linux::systemd_stop();
}
ServiceResult<SystemServiceStatus> system_service_status() {
    return linux::systemd_status();
}

#endif

}  // namespace corlen::platform
