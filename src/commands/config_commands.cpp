#include "commands/config_commands.hpp"

#include "infra/logging.hpp"
#include "infra/process.hpp"
#include "platform/config_access.hpp"

namespace corlen::commands {
namespace {

using config::CorlenConfig;

// The record `config` of the call, or its argument error.
Decoded<std::optional<CorlenConfig>> read_record(const Arguments& args, std::string_view key,
                                                 const Json* value) {
    if (value == nullptr) {
        return std::nullopt;
    }
    auto record = config::config_from_json(*value);
    if (!record) {
        const auto* fault = record.error().get_if<error::Json>();
        return std::unexpected(args.fault(
            key, fault != nullptr ? fault->description : error::app_error_display(record.error())));
    }
    return std::move(*record);
}

}  // namespace

platform::ServiceResult<std::optional<std::string>> prepare_config_folder() {
    const auto executable = infra::running_executable();
    if (!executable) {
        return std::nullopt;  // the write itself then says what is wrong
    }
    auto prepared = platform::prepare_config_dir(*executable);
    if (prepared && *prepared) {
        infra::log::info("tavo_corlen::commands", "{}", **prepared);
    }
    return prepared;
}

Answer config_load_failure(const error::AppError& error, ErrorText kind) {
    if (auto unreadable = platform::unreadable_config_text(error)) {
        return std::unexpected(std::move(*unreadable));
    }
    return fail(error, kind);
}

Answer get_config(const Arguments& /*args*/) {
    const auto config = config::load_config();
    if (!config) {
        return config_load_failure(config.error());
    }
    return encode(config::config_to_json(*config));
}

Answer save_config(const Arguments& args) {
    CORLEN_DECODE(edited_json, args.record("config"));
    CORLEN_DECODE(edited, read_record(args, "config", *edited_json));
    CORLEN_DECODE(base_json, args.optional_record("base"));
    CORLEN_DECODE(base, read_record(args, "base", *base_json));
    const auto prepared = prepare_config_folder();
    if (!prepared) {
        return std::unexpected(prepared.error());
    }
    const auto saved = config::save_edited_config(**edited, *base);
    if (!saved) {
        return fail(saved.error(), ErrorText::display);
    }
    return *prepared ? encode(Json(**prepared)) : encode_unit();
}

Answer get_deployment_mode(const Arguments& /*args*/) {
    const auto config = config::load_config();
    if (!config) {
        return config_load_failure(config.error());
    }
    return encode(Json(config::deployment_mode_display(config->deployment_mode)));
}

}  // namespace corlen::commands
