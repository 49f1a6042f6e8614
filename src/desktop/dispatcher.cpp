#include "desktop/dispatcher.hpp"

#include <algorithm>
#include <array>
#include <exception>
#include <utility>

#include <fmt/format.h>

#include "commands/alert_commands.hpp"
#include "commands/backup_commands.hpp"
#include "commands/cloud_settings.hpp"
#include "commands/compose_commands.hpp"
#include "commands/config_commands.hpp"
#include "commands/credentials.hpp"
#include "commands/daemon_control.hpp"
#include "commands/detection_commands.hpp"
#include "commands/env_file_commands.hpp"
#include "commands/inbox_commands.hpp"
#include "commands/log_commands.hpp"
#include "commands/prerequisite_commands.hpp"
#include "commands/remote_shell.hpp"
#include "commands/self_update.hpp"
#include "commands/service_commands.hpp"
#include "commands/service_updates.hpp"
#include "commands/setup_steps.hpp"
#include "commands/tls_commands.hpp"
#include "commands/tls_setup.hpp"
#include "infra/logging.hpp"

namespace corlen::desktop {
namespace {

// The order is the interface's own grouping; names are distinct, so it does not change a match.
constexpr std::array<CommandRow, 88> k_commands = {{
    {"get_system_info", Runs::task, &commands::get_system_info},
    {"get_services", Runs::task, &commands::get_services},
    {"start_service", Runs::task, &commands::start_service},
    {"stop_service", Runs::task, &commands::stop_service},
    {"restart_service", Runs::task, &commands::restart_service},
    {"pull_settings", Runs::task, &commands::pull_settings},
    {"start_backup", Runs::task, &commands::start_backup},
    {"get_backup_history", Runs::task, &commands::get_backup_history},
    {"restore_backup", Runs::task, &commands::restore_backup},
    {"get_config", Runs::task, &commands::get_config},
    {"save_config", Runs::task, &commands::save_config},
    {"sync_config_to_cloud", Runs::task, &commands::sync_config_to_cloud},
    {"get_sync_status", Runs::task, &commands::get_sync_status},
    {"detect_existing_setup", Runs::task, &commands::detect_existing_setup},
    {"check_prerequisites", Runs::task, &commands::check_prerequisites},
    {"detect_environment", Runs::task, &commands::detect_environment},
    {"apply_detected_environment", Runs::task, &commands::apply_detected_environment},
    {"get_alerts", Runs::task, &commands::get_alerts},
    {"acknowledge_alert", Runs::task, &commands::acknowledge_alert},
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
    {"check_corlen_update", Runs::task, &commands::check_corlen_update},
    {"check_service_updates", Runs::task, &commands::check_service_updates},
    {"download_corlen_update", Runs::task, &commands::download_corlen_update},
    {"download_and_install_corlen_update", Runs::task, &commands::download_and_install_corlen_update},
    {"download_service_jar", Runs::task, &commands::download_service_jar},
    {"list_service_versions", Runs::task, &commands::list_service_versions},
    {"check_credentials_file", Runs::task, &commands::check_credentials_file},
    {"import_credentials_file", Runs::task, &commands::import_credentials_file},
    {"save_credentials_content", Runs::task, &commands::save_credentials_content},
    {"log_error", Runs::task, &commands::log_error},
    {"install_prerequisites", Runs::task, &commands::install_prerequisites},
    {"setup_check_prerequisites", Runs::task, &commands::setup_check_prerequisites},
    {"setup_create_databases", Runs::task, &commands::setup_create_databases},
    {"setup_configure_rabbitmq", Runs::task, &commands::setup_configure_rabbitmq},
    {"setup_generate_config", Runs::task, &commands::setup_generate_config},
    {"setup_pull_images", Runs::task, &commands::setup_pull_images},
    {"setup_start_services", Runs::task, &commands::setup_start_services},
    {"setup_health_check", Runs::task, &commands::setup_health_check},
    {"setup_configure_backups", Runs::task, &commands::setup_configure_backups},
    {"setup_install_daemon", Runs::task, &commands::setup_install_daemon},
    {"setup_tls", Runs::task, &commands::setup_tls},
    {"pull_jars", Runs::task, &commands::pull_jars},
    {"pull_single_jar", Runs::task, &commands::pull_single_jar},
    {"check_jar_updates", Runs::task, &commands::check_jar_updates},
    {"get_deployment_mode", Runs::task, &commands::get_deployment_mode},
    {"update_docker_service", Runs::task, &commands::update_docker_service},
    {"rollback_docker_service", Runs::task, &commands::rollback_docker_service},
    {"get_update_history", Runs::task, &commands::get_update_history},
    {"execute_shell_command", Runs::task, &commands::execute_shell_command},
    {"get_shell_audit_log", Runs::task, &commands::get_shell_audit_log},
    {"get_allowed_shell_commands", Runs::task, &commands::get_allowed_shell_commands},
    {"validate_lan_path", Runs::task, &commands::validate_lan_path},
    {"ship_binlogs_lan", Runs::task, &commands::ship_binlogs_lan},
    {"get_binlog_status", Runs::task, &commands::get_binlog_status},
    {"check_network", Runs::task, &commands::check_network},
    {"run_speed_test", Runs::task, &commands::run_speed_test},
    {"get_messages", Runs::task, &commands::get_messages},
    {"get_unread_count", Runs::task, &commands::get_unread_count},
    {"mark_message_read", Runs::task, &commands::mark_message_read},
    {"download_attachment", Runs::task, &commands::download_attachment},
    {"apply_config_file", Runs::task, &commands::apply_config_file},
    {"install_certificate", Runs::task, &commands::install_certificate},
    {"download_compose_template", Runs::task, &commands::download_compose_template},
    {"get_compose_content", Runs::task, &commands::get_compose_content},
    {"substitute_compose_variables", Runs::task, &commands::substitute_compose_variables},
    {"save_compose_content", Runs::task, &commands::save_compose_content},
    {"upload_compose_to_cloud", Runs::task, &commands::upload_compose_to_cloud},
    {"get_service_modules", Runs::task, &commands::get_service_modules},
    {"assemble_compose_file", Runs::task, &commands::assemble_compose_file},
    {"download_env_templates", Runs::task, &commands::download_env_templates},
    {"get_env_files", Runs::task, &commands::get_env_files},
    {"save_env_file", Runs::task, &commands::save_env_file},
    {"upload_env_files_to_cloud", Runs::task, &commands::upload_env_files_to_cloud},
    {"get_tls_status", Runs::task, &commands::get_tls_status},
    {"generate_client_setup_script", Runs::task, &commands::generate_client_setup_script},
    {"generate_nginx_https_config", Runs::task, &commands::generate_nginx_https_config},
    {"get_image_registry", Runs::task, &commands::get_image_registry},
}};

// A command that throws answers with what it threw: the call's thread is the window's own or a
// pool worker, and neither may be left by an exception.
void run(const CommandRow& row, CommandCall& call) {
    try {
        const commands::Arguments args(row.name, call.payload, &call.events);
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
