#include "commands/setup_commands.hpp"

#include "setup/steps.hpp"

namespace corlen::commands {
namespace {

Answer answer_of(const setup::StepResult& result) {
    return result ? encode_unit() : Answer(std::unexpected(result.error()));
}

// A warning of a step that succeeded is its answer, for the screen to show beside the step.
Answer answer_of(const std::expected<setup::StepWarning, std::string>& result) {
    if (!result) {
        return std::unexpected(result.error());
    }
    return *result ? encode(Json(**result)) : encode_unit();
}

}  // namespace

Answer setup_check_prerequisites(const Arguments& /*args*/) {
    return answer_of(setup::check_prerequisites());
}

Answer setup_create_databases(const Arguments& /*args*/) {
    return answer_of(setup::create_databases());
}

Answer setup_configure_rabbitmq(const Arguments& /*args*/) {
    return answer_of(setup::configure_rabbitmq());
}

Answer setup_generate_config(const Arguments& /*args*/) {
    return answer_of(setup::generate_compose_file());
}

Answer setup_pull_images(const Arguments& /*args*/) {
    return answer_of(setup::pull_images());
}

Answer setup_start_services(const Arguments& /*args*/) {
    return answer_of(setup::start_services());
}

Answer setup_health_check(const Arguments& /*args*/) {
    return answer_of(setup::health_check());
}

Answer setup_configure_backups(const Arguments& /*args*/) {
    return answer_of(setup::configure_backups());
}

Answer setup_install_daemon(const Arguments& /*args*/) {
    return answer_of(setup::install_daemon());
}

Answer setup_tls(const Arguments& /*args*/) {
    return answer_of(setup::configure_tls());
}

}  // namespace corlen::commands
