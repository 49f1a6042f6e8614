#include "commands/detection_commands.hpp"

#include <optional>

#include "infra/logging.hpp"
#include "services/detection.hpp"

namespace corlen::commands {
namespace {

namespace log = infra::log;

constexpr std::string_view k_target = "tavo_corlen::commands";

// The given path, else the configured one (the defaults when the file cannot be read); empty
// when neither names a file.
Decoded<std::string> compose_path_of(const Arguments& args) {
    auto given = args.optional_text("composePath");
    if (!given) {
        return std::unexpected(given.error());
    }
    if (given->has_value() && !(*given)->empty()) {
        return **given;
    }
    const auto config = config::load_config();
    return config ? config->docker_compose_path : config::default_config().docker_compose_path;
}

// One merge rule: an empty stored value (or one of `replaceable`) takes the detected value.
void merge_field(std::string& stored, const std::string& detected, std::string_view field,
                 std::string_view replaceable, ApplyResult& result) {
    if (detected.empty()) {
        return;
    }
    if (stored.empty() || (!replaceable.empty() && stored == replaceable)) {
        stored = detected;
        result.applied.emplace_back(field);
    } else if (stored != detected) {
        result.mismatches.push_back({std::string(field), stored, detected});
    }
}

}  // namespace

ApplyResult merge_detected_environment(config::CorlenConfig& config,
                                       const detection::EnvDetectionResult& detected) {
    ApplyResult result;
    if (detected.hospital_info) {
        merge_field(config.hospital_code, detected.hospital_info->code, "hospital_code", "",
                    result);
        merge_field(config.server_ip, detected.hospital_info->server_ip, "server_ip", "", result);
    }
    if (detected.database) {
        merge_field(config.mysql_user, detected.database->username, "mysql_user", "root", result);
        const std::string& password = detected.database->password;
        if (!password.empty()) {
            if (config.mysql_password.empty()) {
                config.mysql_password = password;
                result.applied.emplace_back("mysql_password");
            } else if (config.mysql_password != password) {
                result.mismatches.push_back({"mysql_password", "(existing)", "(from env file)"});
            }
        }
    }
    return result;
}

Json to_json(const ApplyResult& result) {
    Json mismatches = Json::array();
    for (const ConfigMismatch& mismatch : result.mismatches) {
        mismatches.push_back({{"field", mismatch.field},
                              {"config_value", mismatch.config_value},
                              {"detected_value", mismatch.detected_value}});
    }
    return {{"applied", result.applied}, {"mismatches", std::move(mismatches)}};
}

Answer detect_existing_setup(const Arguments& /*args*/) {
    const auto result = services::detect_existing_deployment();
    if (!result) {
        return fail(result.error(), ErrorText::display);
    }
    return encode(services::to_json(*result));
}

Answer detect_environment(const Arguments& args) {
    CORLEN_DECODE(path, compose_path_of(args));
    if (path->empty()) {
        return std::unexpected(
            std::string("No docker-compose.yml path configured. Set it in Settings."));
    }
    const auto detected = detection::detect_compose_environment(*path);
    if (!detected) {
        return fail(detected.error(), ErrorText::display);
    }
    return encode(detection::to_json(*detected));
}

Answer apply_detected_environment(const Arguments& args) {
    CORLEN_DECODE(path, compose_path_of(args));
    if (path->empty()) {
        return std::unexpected(std::string("No docker-compose.yml path configured."));
    }
    const auto detected = detection::detect_compose_environment(*path);
    if (!detected) {
        return fail(detected.error(), ErrorText::display);
    }
    ApplyResult result;
    const auto written = config::update_config([&](config::CorlenConfig& config) {
        result = merge_detected_environment(config, *detected);
        return error::Result<void>{};
    });
    if (!written) {
        return fail(written.error(), ErrorText::user);
    }
    for (const ConfigMismatch& mismatch : result.mismatches) {
        log::warn(k_target,
                  "Config mismatch: {} is '{}' but env file has '{}' — not overwritten, fix "
                  "manually in Settings",
                  mismatch.field, mismatch.config_value, mismatch.detected_value);
    }
    log::info(k_target, "Applied detected environment to config ({} fields, {} mismatches)",
              result.applied.size(), result.mismatches.size());
    return encode(to_json(result));
}

}  // namespace corlen::commands
