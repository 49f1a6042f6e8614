/*
 * Folds what a running deployment's env files hold into the stored configuration.
 * `apply_detected_environment` detects first and then runs the merge inside the configuration
 * update, so the merge works on the configuration that update is about to write. The `ApplyResult`
 * is filled inside that callback and read after it, for the log lines and for the caller;
 * `to_json` gives it its JSON form.
 */
#include "setup/adoption.hpp"

#include <algorithm>

#include "infra/logging.hpp"

namespace corlen::setup {
namespace {

namespace log = infra::log;

constexpr std::string_view k_target = "tavo_corlen::commands";

// One merge rule: an empty stored value (or one of `replaceable`) takes the detected value.
void merge_field(std::string& stored, const std::string& detected, std::string_view field,
                 std::string_view replaceable, ApplyResult& result) {
    if (detected.empty()) {
        return;
    }
    // With an empty `replaceable` only an empty stored value gives way. For the MySQL user it is
    // "root": stored "root" and detected "app" stores "app", while stored "admin" stays and
    // becomes a mismatch.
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
        // The password does not go through `merge_field`, which would copy both values into the
        // mismatch. Mismatches are logged and turned into JSON, so fixed placeholder texts stand
        // in for the two passwords.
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

nlohmann::ordered_json to_json(const ApplyResult& result) {
    // Started as an array so that a result without mismatches gives [] and not null.
    nlohmann::ordered_json mismatches = nlohmann::ordered_json::array();
    for (const ConfigMismatch& mismatch : result.mismatches) {
        mismatches.push_back({{"field", mismatch.field},
                              {"config_value", mismatch.config_value},
                              {"detected_value", mismatch.detected_value}});
    }
    return {{"applied", result.applied}, {"mismatches", std::move(mismatches)}};
}

std::string configured_compose_path() {
    const auto config = config::load_config();
    return config ? config->docker_compose_path : config::default_config().docker_compose_path;
}

std::expected<ApplyResult, std::string> apply_detected_environment(
    const std::filesystem::path& compose_path) {
    const auto detected = detection::detect_compose_environment(compose_path);
    if (!detected) {
        return std::unexpected(error::app_error_display(detected.error()));
    }
    // Both live outside the callback because they are still needed when the update is refused.
    ApplyResult result;
    bool other_hospital = false;
    const auto written = config::update_config([&](config::CorlenConfig& config) {
        result = merge_detected_environment(config, *detected);
        other_hospital = std::ranges::any_of(result.mismatches, [](const ConfigMismatch& found) {
            return found.field == "hospital_code";
        });
        // Another hospital's deployment: none of its settings belong in this configuration.
        return other_hospital ? error::Result<void>(std::unexpected(error::Validation{""}))
                              : error::Result<void>{};
    });
    // The update also comes back as an error when the callback refused it for another hospital
    // code. That case is no failure for the caller, so it passes here and is answered below.
    if (!written && !other_hospital) {
        return std::unexpected(error::user_message(written.error()));
    }
    for (const ConfigMismatch& mismatch : result.mismatches) {
        log::warn(k_target,
                  "Config mismatch: {} is '{}' but env file has '{}' — not overwritten, fix "
                  "manually in Settings",
                  mismatch.field, mismatch.config_value, mismatch.detected_value);
    }
    if (other_hospital) {
        log::warn(k_target,
                  "Adoption stopped: the deployment belongs to another hospital code; "
                  "nothing was stored");
        // The merge had already noted fields before the refusal. With stored code "H1", detected
        // "H2" and an empty stored server IP, `applied` holds "server_ip" although nothing was
        // written.
        result.applied.clear();
        return result;
    }
    log::info(k_target, "Applied detected environment to config ({} fields, {} mismatches)",
              result.applied.size(), result.mismatches.size());
    return result;
}

}  // namespace corlen::setup
