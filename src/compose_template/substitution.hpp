// Filling the template placeholders of a Compose or env text with a hospital's values, so that no
// value can change the text's structure: a value never adds a line, a key or a service.
//
// Each line is read for what it is:
// - an env line ("KEY=value" at the start of a line) or a comment: the value goes in as it is;
//   a value holding a line break is refused there.
// - a YAML line: the scalar holding the placeholder is rewritten whole. A plain scalar stays
//   plain, byte for byte, when the value is made of safe characters and the result still reads as
//   a string (not `true`, `0123` or a date); otherwise the scalar becomes a double-quoted YAML
//   string with escapes. A quoted scalar keeps its style where it can. `$` in a value becomes `$$`,
//   Compose's own escape, so a value cannot name a variable of the host's environment.
// - inside a flow collection, a block scalar or a key, only values of safe characters are placed.
//
// Thread safety: pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "compose_template/templates.hpp"
#include "error/error.hpp"

namespace corlen::compose_template {

// `content` with every placeholder of `variables` filled, one variable after the other in the
// order of `TEMPLATE_VARIABLES`: each step works on the text the previous ones left, so a
// placeholder that a value brings in is filled only when its own step comes later. Text that holds
// no placeholder stays as it is, line endings included.
// Fails with `Validation` naming the placeholder and the line (never the value, which may be a
// password) when a value cannot be placed there safely.
[[nodiscard]] error::Result<std::string> substitute_variables(std::string_view content,
                                                              const TemplateVariables& variables);

// `value` as a whole YAML scalar of a Compose file, read back by docker-compose and Compose 2 as
// that same text: unchanged when it may stand plain (the same rule as a plain scalar above),
// otherwise a double-quoted string with escapes. Each `$` is doubled either way.
[[nodiscard]] std::string compose_scalar(std::string_view value);

// `text` with every occurrence of `from` (not empty) replaced by `to`, left to right; replaced text
// is not searched again.
[[nodiscard]] std::string replace_all(std::string_view text, std::string_view from,
                                      std::string_view to);

// The first placeholder left in `text`: "{{" with capitals, digits and underscores, then "}}".
// Other double-brace text (a `docker --format '{{.State}}'`) does not count.
[[nodiscard]] std::optional<std::string> first_unfilled_placeholder(std::string_view text);

}  // namespace corlen::compose_template
