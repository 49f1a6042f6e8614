// Filling the template placeholders of a Compose or env text with a hospital's values, so that no
// value can change the text's structure and each reads back as the text that was typed: a value
// never adds a line, a key, a variable, a document or a service, and is never read as a number, a
// variable or a comment.
//
// A text is an env file when each of its lines is blank, a comment, a variable's line in a form
// env readers take (blanks before it, "export ", blanks around the "=") or a line of a quoted value
// that runs on from one; any other text is YAML. Each line is read for where it stands:
// - a YAML scalar on one line (a value or a key, in a block or a flow collection, after an anchor
//   or a tag): the scalar holding the placeholder is rewritten whole. It stays plain, byte for
//   byte, when the value is made of safe characters and the whole filled scalar still reads as
//   that text (a string, not `true`, `0123` or a date; no ": " or " #" made where the value meets
//   the template's text); otherwise it becomes a double-quoted YAML string with escapes. A quoted
//   scalar keeps its style where it can. `$` in a value becomes `$$`, Compose's own escape, so a
//   value cannot name a variable of the host's environment; keys, where Compose reads no
//   variables, keep it as it is.
// - a quoted or plain scalar running over several lines, a block scalar, a comment, an anchor,
//   tag or alias name, and an env line: the style cannot change there, so a value goes in only
//   where it reads back as it is, and is refused otherwise. An unquoted env value must read back
//   (its comment, quotes and the blanks at its ends taken off as readers do) as the template's own
//   with the value in the placeholder's place.
// - everywhere: an implicit key stays within YAML's 1024 characters from its first property to
//   its ':'; a node tagged "!", which YAML readers resolve by its text even when quoted, takes
//   only a value that leaves it a string; no value starts a line with a document marker; a
//   backslash of the template right before a placeholder in double quotes (or before an empty
//   value in single quotes of an env file) is refused, since it would escape the value.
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
// Fails with `Validation` naming the placeholder, the line and why (never the value, which may be
// a password) when a value cannot be placed there as typed, or the text ends a line with a lone
// CR, NEL, U+2028 or U+2029 (YAML readers break lines there, env readers do not); with
// `Validation` "The text is not valid UTF-8" and "The filled text would be larger than 16 MiB"
// (what the Compose and env files may hold to be read back).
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
