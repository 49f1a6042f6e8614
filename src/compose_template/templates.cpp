/*
 * Ties each template variable's JSON key to its member and derives the placeholder from that key.
 * Parsing loops over the table to read the values; substitution loops over it to fill them. The
 * function that builds a placeholder and the one that recognises its shape must agree on which
 * characters a name may have.
 */
#include "compose_template/templates.hpp"

#include <vector>

#include "infra/json.hpp"

namespace corlen::compose_template {

// Row order is also the order of filling. A `hospital_name` that contains `{{SERVER_IP}}` has it
// filled later, while a `mysql_password` that contains `{{HOSPITAL_CODE}}` keeps it, as that step
// is over. Moving a row changes this and the array form of the JSON.
const std::array<TemplateVariable, 26> TEMPLATE_VARIABLES = {{
    {"hospital_code", &TemplateVariables::hospital_code},
    {"hospital_name", &TemplateVariables::hospital_name},
    {"hospital_line2", &TemplateVariables::hospital_line2},
    {"hospital_line3", &TemplateVariables::hospital_line3},
    {"hospital_reg_no", &TemplateVariables::hospital_reg_no},
    {"hospital_logo_url", &TemplateVariables::hospital_logo_url},
    {"barcode_prefix_inventory", &TemplateVariables::barcode_prefix_inventory},
    {"barcode_prefix_ppin", &TemplateVariables::barcode_prefix_ppin},
    {"barcode_prefix_pathology", &TemplateVariables::barcode_prefix_pathology},
    {"employee_prefix", &TemplateVariables::employee_prefix},
    {"barcode_prefix_sale", &TemplateVariables::barcode_prefix_sale},
    {"barcode_prefix_return", &TemplateVariables::barcode_prefix_return},
    {"server_ip", &TemplateVariables::server_ip},
    {"mysql_password", &TemplateVariables::mysql_password},
    {"rabbitmq_password", &TemplateVariables::rabbitmq_password},
    {"auth_tag", &TemplateVariables::auth_tag},
    {"brask_tag", &TemplateVariables::brask_tag},
    {"wexa_tag", &TemplateVariables::wexa_tag},
    {"pacs_tag", &TemplateVariables::pacs_tag},
    {"pelto_tag", &TemplateVariables::pelto_tag},
    {"comm_tag", &TemplateVariables::comm_tag},
    {"realtime_tag", &TemplateVariables::realtime_tag},
    {"dravi_tag", &TemplateVariables::dravi_tag},
    {"bridge_tag", &TemplateVariables::bridge_tag},
    {"integration_tag", &TemplateVariables::integration_tag},
    {"quillet_tag", &TemplateVariables::quillet_tag},
}};

std::string placeholder_of(std::string_view key) {
    std::string placeholder = "{{";
    for (const char c : key) {
        // Only a to z change; digits and underscores pass through, so "hospital_line2" gives
        // "{{HOSPITAL_LINE2}}". A key with other characters, such as '-', would give a placeholder
        // that `placeholder_length_at` does not recognise.
        placeholder += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    }
    return placeholder + "}}";
}

std::size_t placeholder_length_at(std::string_view text, std::size_t at) {
    // `at` may equal the text's size, which gives 0, but `substr` throws when it is larger.
    if (!text.substr(at).starts_with("{{")) {
        return 0;
    }
    std::size_t end = at + 2;
    while (end < text.size() && ((text[end] >= 'A' && text[end] <= 'Z') ||
                                 (text[end] >= '0' && text[end] <= '9') || text[end] == '_')) {
        ++end;
    }
    // At least one name character is needed, so "{{}}" gives 0. For "{{A}}" at 0, `end` stops at 3
    // and the length is 3 + 2 - 0 = 5.
    return end > at + 2 && text.substr(end).starts_with("}}") ? end + 2 - at : 0;
}

error::Result<TemplateVariables> parse_template_variables(const nlohmann::ordered_json& json) {
    namespace record = infra::json_record;
    TemplateVariables variables;
    std::vector<record::Field> fields;
    for (const auto& [key, member] : TEMPLATE_VARIABLES) {
        // Marked as required, so an absent variable is an error instead of an empty text filled
        // into the template.
        fields.push_back({key, true, record::text(variables.*member)});
    }
    return record::finish(record::read_record(json, "TemplateVariables", fields),
                          std::move(variables));
}

}  // namespace corlen::compose_template
