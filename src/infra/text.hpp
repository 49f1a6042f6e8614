// Text helpers shared by every module: UTF-8 checks, lossy decoding and the line rule.
// Pure functions; safe from any thread.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corlen::infra {

// True when `bytes` is well-formed UTF-8 (no overlongs, surrogates or values past U+10FFFF).
[[nodiscard]] bool is_valid_utf8(std::string_view bytes);

// The code point whose well-formed UTF-8 sequence starts at `pos` in `text`, with `pos` moved
// past it; for an ill-formed sequence none, with `pos` moved one byte, so the byte after it (a
// line break, a quote) is never taken along. `pos` must be inside `text`.
[[nodiscard]] std::optional<char32_t> next_code_point(std::string_view text, std::size_t& pos);

// `bytes` as UTF-8 with each ill-formed sequence (its maximal subpart) replaced by U+FFFD, for
// output of child processes and the Docker engine.
[[nodiscard]] std::string decode_utf8_lossy(std::string_view bytes);

// `text` without the white space (blank, tab, line breaks, form feed, vertical tab) at both ends.
[[nodiscard]] std::string_view trim(std::string_view text);

// Lower-cases `text` code point by code point (Unicode simple case mapping); ill-formed bytes
// are kept as they are.
[[nodiscard]] std::string to_lower(std::string_view text);

// Whether `name` (a record key, an option or variable name, or any text searched for one) names
// a secret: lower-cased and without "_", "-" and ".", it holds "password", "passwd", "pwd",
// "secret", "token", "apikey" or "privatekey" ("mysql_password", "apiKey", "DB_PWD",
// "-Dspring.datasource.password").
[[nodiscard]] bool names_secret(std::string_view name);

// `text` with each control character (U+0000 to U+001F, U+007F, U+0080 to U+009F) and each byte
// that is not part of well-formed UTF-8 written as "\xNN" (its value in two lower-case hex
// digits), everything else unchanged: outside text that must not move a terminal's cursor or start
// a new log line.
[[nodiscard]] std::string escape_control_characters(std::string_view text);

// `text` with every byte but the RFC 3986 unreserved characters (A-Z a-z 0-9 - . _ ~) written as
// %XX, so it stays one path segment or one query value: '/', '?', '&', '+' and ' ' are escaped.
[[nodiscard]] std::string percent_encode(std::string_view text);

// True when `name` can only name an entry of the directory it is joined to: not empty, not "."
// nor "..", and without '/', '\\', ".." or control characters (NUL included). For names that
// come from outside (a server, a manifest) and become file or object names.
[[nodiscard]] bool is_plain_file_name(std::string_view name);

// Splits at line feeds; a carriage return before a line feed is dropped and a final line feed
// gives no empty last line. The views point into `text`.
[[nodiscard]] std::vector<std::string_view> split_lines(std::string_view text);

// `text` with each "%XY" (two hex digits, either case) replaced by its byte; any other "%" is
// kept as it is.
[[nodiscard]] std::string percent_decode(std::string_view text);

// Joins `lines` with single line feeds, no final one.
[[nodiscard]] std::string join_lines(std::span<const std::string_view> lines);
[[nodiscard]] std::string join_lines(std::span<const std::string> lines);

// The last `count` lines of `text` (all of them when absent), split and joined as above.
[[nodiscard]] std::string last_lines(std::string_view text, std::optional<std::size_t> count);

// `text` when it has at most `max_bytes` bytes; else its beginning and its end joined by "…",
// at most `max_bytes` bytes in all, never cutting a UTF-8 sequence nor a backslash escape ("\n",
// "\\", "\x1f", "\u2028", "\u{85}", "\U0001f600"): an excerpt of a text that may repeat a large
// value from outside, keeping what opens and what closes it.
[[nodiscard]] std::string shorten_middle(std::string_view text, std::size_t max_bytes);

// The server version that a MySQL client's `--version` line names beside the client's own
// number: the word after "Distrib" (MariaDB 10, MySQL 5: "mysql  Ver 15.1 Distrib 10.11.6-MariaDB,
// for debian-linux-gnu" gives "10.11.6-MariaDB") or "from" (MariaDB 11: "mariadb from
// 11.4.2-MariaDB, client 15.2" gives "11.4.2-MariaDB"), up to a ',' and with what follows
// "-MariaDB" or, for MySQL, the first '-' cut off. Absent when the line names none, as MySQL 8's
// "mysql  Ver 8.0.36 for Linux" does: there the client's number is the server's.
[[nodiscard]] std::optional<std::string> mysql_distribution_version(std::string_view line);

// How much of a tool's words a message carries at most.
inline constexpr std::size_t k_reason_max_bytes = 300;

// The reason a tool gives in `output` (its error output, or what it printed), fit for one message:
// decoded as lossy UTF-8, terminal escape sequences (CSI, OSC, string and two-byte ones, 7- and
// 8-bit) and other control characters removed (a tab as a blank, a carriage return as a line
// break); of the lines that hold a letter or a digit, the first that names its failure by a label
// ("ERROR", "Error:", "E:", "error", "fatal", "Error response from daemon:", at its start or after
// the tool's name, or nginx's "[emerg]", "[alert]", "[crit]" or "[error]"), else the first that
// says something failed ("failed", "denied", "cannot", "can't", "couldn't", "could not"), else the
// last; with the next such lines joined on while it ends in ':' ("Error:" followed by what went
// wrong), white space trimmed and inner runs of blanks made one, cut to `k_reason_max_bytes` at a
// character boundary ending in "…". Empty when no line holds a letter or a digit. Never a whole
// usage text: every message that quotes a tool takes its words through here.
[[nodiscard]] std::string reason_from_output(std::string_view output);

// The newest whole lines of `text` that fit in `max_bytes`: `text` itself when it fits, else its
// last `max_bytes` from the first line start among them (a line ends at a line feed). When no
// line starts there, the last `max_bytes` from the first character boundary, so a single long
// line is cut rather than dropped. Points into `text`.
[[nodiscard]] std::string_view newest_lines_within(std::string_view text, std::size_t max_bytes);

}  // namespace corlen::infra
