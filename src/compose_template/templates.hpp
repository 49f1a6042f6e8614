// The name tables of the Compose fragments and env templates, and the template variables that the
// substitution fills into a Compose or env template.
//
// Thread safety: constants and pure functions.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "error/error.hpp"

namespace corlen::compose_template {

struct ComposeFragment {
    std::string_view file;                   // in `fragments_dir` and "templates/fragments/"
    std::optional<std::string_view> module;  // the module flag that selects it; none: always
};

inline constexpr std::array<ComposeFragment, 12> COMPOSE_FRAGMENTS = {{
    {"core.yml", std::nullopt},
    {"auth.yml", "auth"},
    {"backend.yml", "brask"},
    {"wexa.yml", "wexa"},
    {"pacs.yml", "pacs"},
    {"pathology.yml", "pelto"},
    {"comm_server.yml", "comm"},
    {"realtime.yml", "realtime"},
    {"medical.yml", "dravi"},
    {"bridge.yml", "bridge"},
    {"integration.yml", "integration"},
    {"frontend.yml", "quillet"},
}};

// The only env file names the env-file commands accept, in "templates/env/" and `env_dir`.
inline constexpr std::array<std::string_view, 8> ENV_TEMPLATE_FILES = {
    "general.env", "database.env", "database-dravi.env", "rabbitmq.env",
    "wexa.env",    "mail.env",     "pacs.env",           "realtime.env"};

struct TemplateVariables {
    std::string hospital_code;
    std::string hospital_name;
    std::string hospital_line2;
    std::string hospital_line3;
    std::string hospital_reg_no;
    std::string hospital_logo_url;
    std::string barcode_prefix_inventory;
    std::string barcode_prefix_ppin;
    std::string barcode_prefix_pathology;
    std::string employee_prefix;
    std::string barcode_prefix_sale;
    std::string barcode_prefix_return;
    std::string server_ip;
    std::string mysql_password;
    std::string rabbitmq_password;
    std::string auth_tag;
    std::string brask_tag;
    std::string wexa_tag;
    std::string pacs_tag;
    std::string pelto_tag;
    std::string comm_tag;
    std::string realtime_tag;
    std::string dravi_tag;
    std::string bridge_tag;
    std::string integration_tag;
    std::string quillet_tag;
    bool operator==(const TemplateVariables&) const = default;
};

// One variable: its JSON key and its member. Its placeholder is the key in capitals between
// double braces ("{{HOSPITAL_CODE}}").
struct TemplateVariable {
    std::string_view key;
    std::string TemplateVariables::*member;
};

// The 26 variables in their declared order.
extern const std::array<TemplateVariable, 26> TEMPLATE_VARIABLES;

// "{{KEY}}" for `key`.
[[nodiscard]] std::string placeholder_of(std::string_view key);

// The length of the placeholder shape ("{{", capitals, digits and underscores, "}}") that starts
// at `at` in `text`, or 0.
[[nodiscard]] std::size_t placeholder_length_at(std::string_view text, std::size_t at);

// Reads the 26 variables from the JSON object `json` (every one a required text, other keys
// ignored) or from an array of 26 texts in declared order. Fails with `Json` naming the fault
// ("missing field `quillet_tag`").
[[nodiscard]] error::Result<TemplateVariables> parse_template_variables(
    const nlohmann::ordered_json& json);

}  // namespace corlen::compose_template
