// Calling a desktop command as the dispatcher does, and reading its answer.
#pragma once

#include <string_view>

#include <gtest/gtest.h>

#include "commands/conventions.hpp"

namespace corlen::commands {

// `command` named `name` with the JSON object `args`.
inline Answer call(Answer (*command)(const Arguments&), std::string_view name,
                   std::string_view args = "{}") {
    const Payload payload = Json::parse(args);
    return command(Arguments(name, payload));
}

// The answer's JSON value; a failed answer fails the test and gives null.
inline Json answer_json(const Answer& answer) {
    EXPECT_TRUE(answer.has_value()) << answer.error();
    return answer ? Json::parse(*answer) : Json();
}

}  // namespace corlen::commands
