// How a text stands in YAML as Compose readers take it (docker-compose on PyYAML, Compose 2 on
// go-yaml): which code points may stand as they are, when a plain scalar reads back as a string,
// and the double-quoted form with escapes. Internal to the module.
//
// Everything here scans by hand, one pass: the texts come from the cloud and from people and can
// be of any length.
//
// Thread safety: pure functions.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace corlen::compose_template::yaml {

// Whether a YAML reader takes the code point as it is: printable and not a line break (a tab
// counts as printable).
[[nodiscard]] bool is_printable(char32_t c);

// Whether every code point of `text` is printable (and `text` well-formed UTF-8).
[[nodiscard]] bool all_printable(std::string_view text);

// Whether `text` holds a line break of YAML: CR, LF, NEL, LS or PS.
[[nodiscard]] bool has_line_break(std::string_view text);

// Whether YAML 1.1 (docker-compose) or Compose 2 reads the plain scalar `scalar` as something
// other than a string: a boolean, null, a number (octal `0123` included), a date, a merge or
// value key.
[[nodiscard]] bool resolves_to_non_string(std::string_view scalar);

// Letters, digits and `._-/+@=:`: nothing of YAML or Compose inside a plain scalar.
[[nodiscard]] bool is_plain_safe(std::string_view value);

// Letters, digits and `._-`.
[[nodiscard]] bool is_word(std::string_view value);

// Letters, digits and `_-`: what an anchor or alias name may hold.
[[nodiscard]] bool is_name(std::string_view value);

// Whether `text`, inside a plain scalar on one line, holds nothing that ends the scalar or starts
// a comment: no ':' before a blank or the end (in a flow collection (`in_flow`) also before a flow
// indicator), no '#' after a blank, and in a flow collection no flow indicator.
[[nodiscard]] bool stays_inside_plain(std::string_view text, bool in_flow);

// Whether the plain scalar `plain`, which holds `value`, reads back as that same text, judged on
// the whole scalar: a string, `stays_inside_plain`, not opening with an indicator, without blanks
// at its ends (YAML drops them) and, in a flow collection, with no ':' in `value`.
[[nodiscard]] bool stays_plain(std::string_view plain, std::string_view value, bool in_flow);

// Whether `line` starts with a document marker ("---" or "..." then a blank or the line's end),
// which ends the document whatever was open.
[[nodiscard]] bool starts_with_document_marker(std::string_view line);

// The inside of a double-quoted scalar that reads back as `text`. With `escape_blanks`, blanks
// are escaped too, so they survive where a line of a multi-line scalar is folded.
[[nodiscard]] std::string double_quoted_inside(std::string_view text, bool escape_blanks = false);

// `value` with each '$' doubled: Compose's own escape, so a value cannot name a variable.
[[nodiscard]] std::string compose_escaped(std::string_view value);

}  // namespace corlen::compose_template::yaml
