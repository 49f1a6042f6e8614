#include "commands/compose_commands.hpp"

#include "compose_template/compose_file.hpp"
#include "compose_template/modules.hpp"
#include "compose_template/paths.hpp"
#include "compose_template/substitution.hpp"
#include "compose_template/templates.hpp"
#include "config/config.hpp"
#include "infra/json.hpp"

namespace corlen::commands {

namespace compose = compose_template;

std::expected<std::string, std::string> configured_hospital_code() {
    const auto config = config::load_config();
    if (!config) {
        return std::unexpected(error::user_message(config.error()));
    }
    if (config->hospital_code.empty()) {
        return std::unexpected("Hospital code not configured. Set it in Settings first.");
    }
    return config->hospital_code;
}

Json refused_templates_json(const std::vector<compose::RefusedTemplate>& refused) {
    return infra::json_array(refused, [](const compose::RefusedTemplate& template_file) {
        return Json{{"name", template_file.name}, {"reason", template_file.reason}};
    });
}

Answer download_compose_template(const Arguments& /*args*/) {
    const auto outcome = compose::download_fragments();
    if (!outcome) {
        return fail(outcome.error(), ErrorText::user);
    }
    const auto dir = compose::fragments_dir();
    if (!dir) {
        return fail(dir.error(), ErrorText::user);
    }
    return encode(Json{{"downloaded", outcome->fetched},
                       {"skipped", outcome->skipped},
                       {"refused", refused_templates_json(outcome->refused)},
                       {"fragments_dir", dir->string()}});
}

Answer get_service_modules(const Arguments& /*args*/) {
    const auto code = configured_hospital_code();
    if (!code) {
        return std::unexpected(code.error());
    }
    const auto modules = compose::fetch_service_modules(*code);
    if (!modules) {
        return fail(modules.error(), ErrorText::user);
    }
    return encode(compose::service_modules_to_json(*modules));
}

Answer assemble_compose_file(const Arguments& args) {
    CORLEN_DECODE(modules,
                  args.record<compose::ServiceModules>("modules", compose::parse_service_modules));
    const auto text = compose::assemble_compose(*modules);
    if (!text) {
        return fail(text.error(), ErrorText::user);
    }
    return encode(Json(*text));
}

Answer substitute_compose_variables(const Arguments& args) {
    CORLEN_DECODE(content, args.text("content"));
    CORLEN_DECODE(variables, args.record<compose::TemplateVariables>(
                                 "variables", compose::parse_template_variables));
    const auto filled = compose::substitute_variables(*content, *variables);
    if (!filled) {
        const auto* refusal = filled.error().get_if<error::Validation>();
        return std::unexpected(refusal != nullptr ? refusal->message
                                                  : error::app_error_display(filled.error()));
    }
    return encode(Json(*filled));
}

Answer save_compose_content(const Arguments& args) {
    CORLEN_DECODE(content, args.text("content"));
    const auto path = compose::save_compose_file(*content);
    if (!path) {
        return fail(path.error(), ErrorText::user);
    }
    return encode(Json(path->string()));
}

Answer get_compose_content(const Arguments& /*args*/) {
    const auto text = compose::read_compose_file();
    if (!text) {
        return fail(text.error(), ErrorText::user);
    }
    return encode(Json(*text));
}

Answer upload_compose_to_cloud(const Arguments& /*args*/) {
    const auto code = configured_hospital_code();
    if (!code) {
        return std::unexpected(code.error());
    }
    const auto gcs_path = compose::upload_compose_file(*code);
    if (!gcs_path) {
        return fail(gcs_path.error(), ErrorText::user);
    }
    return encode(Json{{"success", true}, {"gcs_path", *gcs_path}});
}

}  // namespace corlen::commands
