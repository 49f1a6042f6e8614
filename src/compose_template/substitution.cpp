/*
 * Fills the template variables into a text one after the other, and offers the small text helpers
 * that go with it. The text is checked and classed as env or YAML once; then each variable whose
 * placeholder occurs is handed to the matching line filler, whose output is the next variable's
 * input. The first refusal ends the run, so a half-filled text is not returned.
 */
#include "compose_template/substitution.hpp"

#include <fmt/format.h>

#include "compose_template/env_text.hpp"
#include "compose_template/line_filler.hpp"
#include "compose_template/yaml_text.hpp"
#include "infra/files.hpp"
#include "infra/text.hpp"

namespace corlen::compose_template {
namespace {

// How many times `needle` stands in `text`.
std::size_t count_of(std::string_view text, std::string_view needle) {
    // The search resumes after the whole match, so `needle` must not be empty or the loop would
    // not end.
    std::size_t count = 0;
    for (std::size_t at = text.find(needle); at != std::string_view::npos;
         at = text.find(needle, at + needle.size())) {
        ++count;
    }
    return count;
}

error::AppError too_large() {
    return error::Validation{fmt::format("The filled text would be larger than {} MiB",
                                         infra::k_state_file_max_bytes >> 20)};
}

}  // namespace

error::Result<std::string> substitute_variables(std::string_view content,
                                                const TemplateVariables& variables) {
    if (!infra::is_valid_utf8(content)) {
        return std::unexpected(error::Validation{"The text is not valid UTF-8"});
    }
    if (content.size() > infra::k_state_file_max_bytes) {
        return std::unexpected(too_large());
    }
    // A text is an env file or YAML as a whole: values never change which (they add no line, and
    // an env line stays one), so the first reading holds for every step.
    const bool env_file =
        env::is_env_text(content.substr(content.starts_with("\xEF\xBB\xBF") ? 3 : 0));
    std::string text(content);
    for (const auto& [key, member] : TEMPLATE_VARIABLES) {
        const std::string placeholder = placeholder_of(key);
        const std::string& value = variables.*member;
        // Counted in the current text, so placeholders brought in by earlier values are included.
        const std::size_t count = count_of(text, placeholder);
        if (count == 0) {
            continue;
        }
        // Escapes only add to a value: refuse before building what could not be kept.
        if (value.size() > placeholder.size() &&
            (value.size() - placeholder.size()) >
                (infra::k_state_file_max_bytes - text.size()) / count) {
            // Dividing the room left avoids a product that could wrap. For `{{SERVER_IP}}` (13
            // bytes) and a value of 113, each of 3 places grows by 100: with 299 bytes left, 299 /
            // 3 = 99 and the value is refused; with 300 it passes.
            return std::unexpected(too_large());
        }
        auto filled = env_file ? fill::fill_env(text, placeholder, value)
                               : fill::fill_yaml(text, placeholder, value);
        if (!filled) {
            return std::unexpected(std::move(filled.error()));
        }
        // Escapes and quotes may have added more than the estimate. This also keeps `text` within
        // the limit, so the subtraction in the next step cannot wrap.
        if (filled->size() > infra::k_state_file_max_bytes) {
            return std::unexpected(too_large());
        }
        text = std::move(*filled);
    }
    return text;
}

// The `false` means the scalar is not judged for a place inside a flow collection, where a comma
// or bracket would end it.
std::string compose_scalar(std::string_view value) {
    const std::string escaped = yaml::compose_escaped(value);
    return yaml::stays_plain(escaped, value, false)
               ? escaped
               : "\"" + yaml::double_quoted_inside(escaped) + "\"";
}

// An empty `from` would match at the same place forever. Matches do not overlap: "aaa" with "aa"
// replaced by "b" gives "ba".
std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
    std::string out;
    std::size_t at = 0;
    for (std::size_t found; (found = text.find(from, at)) != std::string_view::npos;) {
        out.append(text.substr(at, found - at));
        out.append(to);
        at = found + from.size();
    }
    out.append(text.substr(at));
    return out;
}

std::optional<std::string> first_unfilled_placeholder(std::string_view text) {
    // Moving on by one, not two, finds the placeholder in "{{{KEY}}": the braces at 0 are followed
    // by another brace, those at 1 by the name.
    for (std::size_t at = text.find("{{"); at != std::string_view::npos;
         at = text.find("{{", at + 1)) {
        if (const std::size_t length = placeholder_length_at(text, at); length > 0) {
            return std::string(text.substr(at, length));
        }
    }
    return std::nullopt;
}

}  // namespace corlen::compose_template
