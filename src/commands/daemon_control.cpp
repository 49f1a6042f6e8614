/*
 * Passes the desktop's service requests to the platform layer and turns each outcome into an
 * answer. The control commands log what they are about to do before the platform call, so the
 * attempt is on record even when it fails, and then share one conversion of the result. The status
 * query logs nothing here and is encoded directly.
 */
#include "commands/daemon_control.hpp"

#include <string>

#include "infra/logging.hpp"
#include "platform/daemon_status.hpp"
#include "platform/service_access.hpp"

namespace corlen::commands {
namespace {

namespace log = infra::log;

constexpr std::string_view k_target = "tavo_corlen::commands";

// A success message is wrapped as a JSON string, so it goes out quoted and escaped; failure text
// goes out as it is, without JSON quoting.
Answer message_answer(const platform::ServiceResult<std::string>& result) {
    if (!result) {
        return std::unexpected(result.error());
    }
    return encode(Json(*result));
}

}  // namespace

Answer get_daemon_status(const Arguments& /*args*/) {
    return encode(platform::to_json(platform::daemon_status()));
}

Answer install_daemon_service(const Arguments& /*args*/) {
    log::write(log::Level::info, k_target, "Installing daemon service");
    // Held in a variable because the message is both logged and answered; a failure is answered
    // but not logged here.
    auto result = platform::operate_system_service(platform::ServiceOperation::install);
    if (result) {
        log::write(log::Level::info, k_target, "Install result: " + *result);
    }
    return message_answer(result);
}

Answer uninstall_daemon_service(const Arguments& /*args*/) {
    log::write(log::Level::info, k_target, "Uninstalling daemon service");
    return message_answer(platform::operate_system_service(platform::ServiceOperation::uninstall));
}

Answer start_daemon(const Arguments& /*args*/) {
    log::write(log::Level::info, k_target, "Starting daemon service");
    return message_answer(platform::operate_system_service(platform::ServiceOperation::start));
}

Answer stop_daemon(const Arguments& /*args*/) {
    log::write(log::Level::info, k_target, "Stopping daemon service");
    return message_answer(platform::operate_system_service(platform::ServiceOperation::stop));
}

Answer restart_daemon(const Arguments& /*args*/) {
    // The constant is in seconds and converts implicitly, so the callee receives 2000 ms.
    return restart_daemon_with_pause(k_restart_pause);
}

Answer restart_daemon_with_pause(std::chrono::milliseconds pause) {
    log::write(log::Level::info, k_target, "Restarting daemon service");
    // The command runs as a task of its own on the desktop's pool: only this call waits.
    return message_answer(platform::restart_system_service(pause));
}

}  // namespace corlen::commands
