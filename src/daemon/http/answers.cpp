#include "daemon/http/answers.hpp"

#include <fmt/format.h>

#include "infra/text.hpp"

namespace corlen::daemon {

http::Response error_text(int status, std::string_view text) {
    return http::text_response(status, infra::escape_control_characters(text));
}

http::Response internal_error(std::string_view message) {
    return error_text(500, message);
}

http::Response error_answer(const error::AppError& error) {
    if (error.is<error::Busy>()) {
        return error_text(409, error::user_message(error));
    }
    return internal_error(error::user_message(error));
}

http::Response json_answer(const nlohmann::ordered_json& value) {
    std::string body;
    try {
        body = value.dump();
    } catch (const nlohmann::ordered_json::exception& failure) {
        return internal_error(failure.what());
    }
    http::Response response{200, {}, std::move(body)};
    response.add_header("content-type", "application/json");
    return response;
}

http::Response ok_answer() {
    return json_answer({{"ok", true}});
}

http::Response result_answer(const error::Result<void>& result) {
    return result ? ok_answer() : error_answer(result.error());
}

http::Response body_type_rejection(std::string_view reason) {
    return error_text(422, fmt::format("Failed to deserialize the JSON body into the target "
                                       "type: {}",
                                       infra::shorten_middle(reason, k_max_echo_bytes)));
}

}  // namespace corlen::daemon
