#include "desktop/dispatcher.hpp"

#include <algorithm>
#include <array>
#include <exception>
#include <utility>

#include <fmt/format.h>

#include "commands/cloud_settings.hpp"
#include "commands/config_commands.hpp"
#include "commands/credentials.hpp"
#include "commands/daemon_control.hpp"
#include "commands/log_commands.hpp"
#include "commands/service_commands.hpp"
#include "commands/tls_commands.hpp"
#include "commands/tls_setup.hpp"
#include "infra/logging.hpp"

namespace corlen::desktop {
namespace {

// The order is the interface's own grouping; names are distinct, so it does not change a match.
constexpr std::array<CommandRow, 87> k_commands = {{
    {"get_system_info", Runs::task, &commands::get_system_info},
    {"get_services", Runs::task, &commands::get_services},
    {"start_service", Runs::task, &commands::start_service},
    {"stop_service", Runs::task, &commands::stop_service},
    {"restart_service", Runs::task, &commands::restart_service},
    {"pull_settings", Runs::task, &commands::pull_settings},
    {"start_backup", Runs::task, nullptr},
    {"get_backup_history", Runs::task, nullptr},
    {"restore_backup", Runs::task, nullptr},
    {"get_config", Runs::task, &commands::get_config},
    {"save_config", Runs::task, &commands::save_config},
    {"sync_config_to_cloud", Runs::task, &commands::sync_config_to_cloud},
    {"get_sync_status", Runs::task, &commands::get_sync_status},
    {"detect_existing_setup", Runs::task, nullptr},
    {"check_prerequisites", Runs::task, nullptr},
    {"detect_environment", Runs::task, nullptr},
    {"apply_detected_environment", Runs::task, nullptr},
    {"get_alerts", Runs::task, nullptr},
    {"acknowledge_alert", Runs::task, nullptr},
    {"get_daemon_status", Runs::task, &commands::get_daemon_status},
    {"install_daemon_service", Runs::task, &commands::install_daemon_service},
    {"uninstall_daemon_service", Runs::task, &commands::uninstall_daemon_service},
    {"start_daemon", Runs::task, &commands::start_daemon},
    {"stop_daemon", Runs::task, &commands::stop_daemon},
    {"restart_daemon", Runs::task, &commands::restart_daemon},
    {"get_container_logs", Runs::task, &commands::get_container_logs},
    {"get_log_sources", Runs::inline_, &commands::get_log_sources},
    {"list_log_files", Runs::inline_, &commands::list_log_files},
    {"read_log_file", Runs::inline_, &commands::read_log_file},
    {"read_daemon_log", Runs::task, &commands::read_daemon_log},
    {"get_telemetry_snapshot", Runs::task, &commands::get_telemetry_snapshot},
    {"check_corlen_update", Runs::task, nullptr},
    {"check_service_updates", Runs::task, nullptr},
    {"download_corlen_update", Runs::task, nullptr},
    {"download_and_install_corlen_update", Runs::task, nullptr},
    {"download_service_jar", Runs::task, nullptr},
    {"list_service_versions", Runs::task, nullptr},
    {"check_credentials_file", Runs::task, &commands::check_credentials_file},
    {"import_credentials_file", Runs::task, &commands::import_credentials_file},
    {"save_credentials_content", Runs::task, &commands::save_credentials_content},
    {"log_error", Runs::task, &commands::log_error},
    {"install_prerequisites", Runs::task, nullptr},
    {"setup_check_prerequisites", Runs::task, nullptr},
    {"setup_create_databases", Runs::task, nullptr},
    {"setup_configure_rabbitmq", Runs::task, nullptr},
    {"setup_generate_config", Runs::task, nullptr},
    {"setup_pull_images", Runs::task, nullptr},
    {"setup_start_services", Runs::task, nullptr},
    {"setup_health_check", Runs::task, nullptr},
    {"setup_configure_backups", Runs::task, nullptr},
    {"setup_install_daemon", Runs::task, nullptr},
    {"setup_tls", Runs::task, &commands::setup_tls},
    {"pull_jars", Runs::task, nullptr},
    {"pull_single_jar", Runs::task, nullptr},
    {"check_jar_updates", Runs::task, nullptr},
    {"get_deployment_mode", Runs::task, &commands::get_deployment_mode},
    {"update_docker_service", Runs::task, nullptr},
    {"rollback_docker_service", Runs::task, nullptr},
    {"get_update_history", Runs::task, nullptr},
    {"execute_shell_command", Runs::task, nullptr},
    {"get_shell_audit_log", Runs::task, nullptr},
    {"get_allowed_shell_commands", Runs::task, nullptr},
    {"validate_lan_path", Runs::task, nullptr},
    {"ship_binlogs_lan", Runs::task, nullptr},
    {"get_binlog_status", Runs::task, nullptr},
    {"check_network", Runs::task, &commands::check_network},
    {"run_speed_test", Runs::task, &commands::run_speed_test},
    {"get_messages", Runs::task, nullptr},
    {"get_unread_count", Runs::task, nullptr},
    {"mark_message_read", Runs::task, nullptr},
    {"download_attachment", Runs::task, nullptr},
    {"apply_config_file", Runs::task, nullptr},
    {"install_certificate", Runs::task, nullptr},
    {"download_compose_template", Runs::task, nullptr},
    {"get_compose_content", Runs::task, nullptr},
    {"substitute_compose_variables", Runs::task, nullptr},
    {"save_compose_content", Runs::task, nullptr},
    {"upload_compose_to_cloud", Runs::task, nullptr},
    {"get_service_modules", Runs::task, nullptr},
    {"assemble_compose_file", Runs::task, nullptr},
    {"download_env_templates", Runs::task, nullptr},
    {"get_env_files", Runs::task, nullptr},
    {"save_env_file", Runs::task, nullptr},
    {"upload_env_files_to_cloud", Runs::task, nullptr},
    {"get_tls_status", Runs::task, &commands::get_tls_status},
    {"generate_client_setup_script", Runs::task, &commands::generate_client_setup_script},
    {"generate_nginx_https_config", Runs::task, &commands::generate_nginx_https_config},
}};

// A command that throws answers with what it threw: the call's thread is the window's own or a
// pool worker, and neither may be left by an exception.
void run(const CommandRow& row, CommandCall& call) {
    try {
        const commands::Arguments args(row.name, call.payload);
        call.responder.answer(row.command(args));
    } catch (const std::exception& failure) {
        call.responder.answer(std::unexpected(fmt::format("Unexpected error: {}", failure.what())));
    } catch (...) {
        call.responder.answer(std::unexpected(std::string("Unexpected error")));
    }
}

}  // namespace

Responder::~Responder() {
    if (m_deliver) {
        m_deliver(std::unexpected(std::string("The command ended without an answer")));
    }
}

void Responder::answer(commands::Answer answer) {
    if (m_deliver) {
        auto deliver = std::exchange(m_deliver, nullptr);
        deliver(std::move(answer));
    }
}

std::span<const CommandRow> command_table() {
    return k_commands;
}

bool invoke_handler(CommandCall& call, const TaskSpawner& spawn) {
    const auto row = std::ranges::find(k_commands, std::string_view(call.name), &CommandRow::name);
    if (row == k_commands.end()) {
        return false;
    }
    if (row->command == nullptr) {
        call.responder.answer(std::unexpected(fmt::format("{} is not available yet", row->name)));
        return true;
    }
    if (row->runs == Runs::inline_) {
        run(*row, call);
        return true;
    }
    // The responder moves into the job; when the job cannot be started it is dropped with it,
    // and a dropped responder answers for the call.
    try {
        spawn([row, owned = std::move(call)]() mutable { run(*row, owned); });
    } catch (const std::exception& failure) {
        infra::log::error("tavo_corlen::desktop", "Cannot start the command {}: {}", row->name,
                          failure.what());
    }
    return true;
}

std::string command_not_found_text(std::string_view name) {
    return fmt::format("Command {} not found", name);
}

}  // namespace corlen::desktop
