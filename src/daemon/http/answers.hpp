// The answer conventions every route handler follows.
// Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "daemon/http/message.hpp"
#include "error/error.hpp"

namespace corlen::daemon {

// 500 with `message` as plain text.
[[nodiscard]] http::Response internal_error(std::string message);

// 500 with the user-facing text of `error`: the answer to work that failed.
[[nodiscard]] http::Response error_answer(const error::AppError& error);

// 200 with `value` as compact JSON (a number that is not finite becomes null). A value that
// cannot be written (text that is not UTF-8) gives 500 with the writer's reason.
[[nodiscard]] http::Response json_answer(const nlohmann::ordered_json& value);

// 200 with {"ok":true}: the answer of work without a result.
[[nodiscard]] http::Response ok_answer();

// 422: a JSON body that does not fit the route's request type, with the reason.
[[nodiscard]] http::Response body_type_rejection(std::string_view reason);

// The answer to work that gave `result`: 200 with `to_json` of its value, or `error_answer`.
template <class T, class ToJson>
[[nodiscard]] http::Response result_answer(const error::Result<T>& result, ToJson to_json) {
    return result ? json_answer(to_json(*result)) : error_answer(result.error());
}

// The answer to work without a result: `ok_answer`, or `error_answer`.
[[nodiscard]] http::Response result_answer(const error::Result<void>& result);

}  // namespace corlen::daemon
