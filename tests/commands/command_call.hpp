// Calls a desktop command as the dispatcher does: a JSON payload in, the one answer out.
#pragma once

#include <string_view>

#include <gtest/gtest.h>

#include "commands/conventions.hpp"

namespace corlen::testutil {

inline commands::Answer call(commands::Answer (*command)(const commands::Arguments&),
                             std::string_view name, std::string_view args = "{}") {
    const commands::Payload payload = commands::Json::parse(args);
    return command(commands::Arguments(name, payload));
}

// The answer's JSON; a failure fails the test.
inline commands::Json answer_json(const commands::Answer& answer) {
    EXPECT_TRUE(answer.has_value()) << answer.error();
    return answer ? commands::Json::parse(*answer) : commands::Json();
}

// The answer's error text; a success fails the test.
inline std::string error_text(const commands::Answer& answer) {
    EXPECT_FALSE(answer.has_value()) << *answer;
    return answer ? std::string() : answer.error();
}

}  // namespace corlen::testutil
