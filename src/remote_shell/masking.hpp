// Finding the passwords in the words of a segment, for `mask_secrets` and for the words the
// checks name in their messages. Internal to the remote shell. Pure functions; safe from any
// thread.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "remote_shell/command_line.hpp"

namespace corlen::remote_shell {

// Short options of the mysql clients that take a value, which may be attached ("-uroot"); a
// letter after one of them is part of that value, not an option. The argument rules use the
// same set, so a word is never masked one way and checked another.
inline constexpr std::string_view k_mysql_valued_short = "hPuSic";

// Short options of curl without a value, which may be grouped in front of `-u` or `-H`.
inline constexpr std::string_view k_curl_flags = "sSiIvfk46gN";

// `text` with each occurrence of each non-empty text of `hidden` replaced by "***", from the
// left.
[[nodiscard]] std::string hide_texts(std::string text, std::span<const std::string> hidden);

// One entry per word: the text that replaces it, or nullopt when the word holds no secret.
using Masks = std::vector<std::optional<std::string>>;

// The replacement of each word of one segment that holds a secret, as `mask_secrets` describes;
// `words` are the words of a single segment, the program first. Beyond the program-specific
// forms, any word NAME=VALUE whose NAME names a secret has its whole value masked
// ("-Dspring.datasource.password=***", "--db-password=***"), any option word -NAME or --NAME that
// names one masks the word after it, and URLs have their password masked.
[[nodiscard]] Masks secret_replacements(std::span<const Word> words);

// `text` with the value of each NAME=VALUE item whose NAME names a secret (`infra::names_secret`,
// leading '-' ignored) replaced by "***", the value ending at ',', ';', '&' or white space
// ("addr=10.0.0.5,password=x" becomes "addr=10.0.0.5,password=***"); absent when there is none.
[[nodiscard]] std::optional<std::string> mask_assignments(std::string_view text);

// `output` with the secrets `docker inspect` prints masked as "***", wherever these JSON members
// appear in it:
// - "Env" (an array of "NAME=VALUE"): every value ("MYSQL_ROOT_PASSWORD=***");
// - "Cmd", "Entrypoint", "Args" (arrays of words): the words `secret_replacements` masks, each
//   read as one word of a command line;
// - "Test" (a health check): of ["CMD-SHELL", line] what `mask_secrets` masks in the line, of
//   ["CMD", words...] what `secret_replacements` masks in the words;
// - "Labels", "Options" (objects of texts): the whole value of a key that names a secret, else
//   what `mask_assignments` and the URL rule mask in it.
// An array, object or text cut off by the end of `output` is masked up to there; a cut-off word
// of a command line is masked whole.
[[nodiscard]] std::string mask_output_secrets(std::string_view output);

}  // namespace corlen::remote_shell
