// The answer conventions every route handler follows.
// Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "daemon/http/message.hpp"
#include "error/error.hpp"

namespace corlen::daemon {

// `status` with `text` as plain text, each control character written "\xNN": error texts repeat
// what clients, files and other programs gave (a name from the path, a value of the body), and a
// client may show them on a terminal or in a log.
[[nodiscard]] http::Response error_text(int status, std::string_view text);

// 500 with `message` as plain text, as `error_text` writes it.
[[nodiscard]] http::Response internal_error(std::string_view message);

// 500 with the user-facing text of `error`: the answer to work that failed; 409 for work refused
// while other work runs (`Busy`).
[[nodiscard]] http::Response error_answer(const error::AppError& error);

// 200 with `value` as compact JSON (a number that is not finite becomes null). A value that
// cannot be written (text that is not UTF-8) gives 500 with the writer's reason.
[[nodiscard]] http::Response json_answer(const nlohmann::ordered_json& value);

// 200 with {"ok":true}: the answer of work without a result.
[[nodiscard]] http::Response ok_answer();

// Reasons that repeat a part of the request (a value of the body, the parser's view of it) are
// shortened to this many bytes, so an answer never echoes a large value back.
inline constexpr std::size_t k_max_echo_bytes = 256;

// 422: a JSON body that does not fit the route's request type, with the reason (shortened to
// `k_max_echo_bytes`), as `error_text` writes it.
[[nodiscard]] http::Response body_type_rejection(std::string_view reason);

// The answer to work that gave `result`: 200 with `to_json` of its value, or `error_answer`.
template <class T, class ToJson>
[[nodiscard]] http::Response result_answer(const error::Result<T>& result, ToJson to_json) {
    return result ? json_answer(to_json(*result)) : error_answer(result.error());
}

// The answer to work without a result: `ok_answer`, or `error_answer`.
[[nodiscard]] http::Response result_answer(const error::Result<void>& result);

}  // namespace corlen::daemon
