// Calls a desktop command as the dispatcher does, and reads its answer.
#pragma once

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "commands/conventions.hpp"

namespace corlen::commands {

inline Answer call(Answer (*command)(const Arguments&), std::string_view name,
                   const Json& args = Json::object()) {
    const Payload payload = args;
    return command(Arguments(name, payload));
}

// `command` with the arguments given as a JSON object's text.
inline Answer call_text(Answer (*command)(const Arguments&), std::string_view name,
                        std::string_view args = "{}") {
    return call(command, name, Json::parse(args));
}

// The answer's JSON value; a failure fails the calling test.
inline Json answer_json(const Answer& answer) {
    EXPECT_TRUE(answer.has_value()) << answer.error();
    return answer ? Json::parse(*answer) : Json();
}

// The answer's error text; a success fails the calling test.
inline std::string error_text(const Answer& answer) {
    EXPECT_FALSE(answer.has_value()) << *answer;
    return answer ? std::string() : answer.error();
}

}  // namespace corlen::commands
