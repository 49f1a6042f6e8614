// The frame in process, with a route table of its own: route choice, input reading and the work
// it hands out. The real table is exercised through the program in daemon_program_test.cpp.
#include "daemon/http/router.hpp"

#include <gtest/gtest.h>

#include "daemon/http/answers.hpp"
#include "daemon/http/auth.hpp"

namespace corlen::daemon {
namespace {

constexpr std::string_view k_key = "key";

// Echoes what the handler was given.
http::Response echo(const RouteInput& input) {
    nlohmann::ordered_json seen{{"params", nlohmann::ordered_json::object()},
                                {"query", nlohmann::ordered_json::object()},
                                {"body", input.body}};
    for (const auto& [name, value] : input.params) {
        seen["params"][name] = value;
    }
    for (const auto& [name, value] : input.query) {
        std::visit([&, key = name](const auto& v) { seen["query"][key] = v; }, value);
    }
    return json_answer(seen);
}

// A typed body: {"count": unsigned}.
http::Response typed(const RouteInput& input) {
    if (!input.body.contains("count") || !input.body["count"].is_number_unsigned()) {
        return body_type_rejection("missing field `count`");
    }
    return ok_answer();
}

std::shared_ptr<const Router> make_router() {
    auto state = std::make_shared<const DaemonState>(DaemonState{std::string(k_key), {}});
    return std::make_shared<const Router>(
        state, std::vector<Route>{
                   {"GET", "/api/items/:id", echo, {{"n", QueryKind::unsigned_integer}}},
                   {"GET", "/api/items/latest", echo},
                   {"POST", "/api/items/:id/tag", typed, {}, BodyInput::json},
                   {"PUT", "/api/items/:id", echo, {}, BodyInput::json},
                   {"GET", "/api/boom",
                    [](const RouteInput&) -> http::Response { throw std::runtime_error("boom"); }},
               });
}

http::Request keyed(std::string method, std::string path, std::string query = {}) {
    return {std::move(method),
            std::move(path),
            std::move(query),
            {{"x-api-key", std::string(k_key)}, {"content-type", "application/json"}}};
}

// The answer the server would send: the admission's, or its work's on `body`.
http::Response answer(const Router& router, const http::Request& request, BodyResult body = "") {
    Admission admission = router.admit(request);
    if (admission.answer) {
        return std::move(*admission.answer);
    }
    return admission.work(std::move(body));
}

TEST(RouterTest, LiteralSegmentsWinAndParametersAreDecoded) {
    const auto router = make_router();
    const struct {
        http::Request request;
        int status;
        std::string body;
    } cases[] = {
        {keyed("GET", "/api/items/latest"), 200, R"({"params":{},"query":{},"body":null})"},
        {keyed("GET", "/api/items/a%2Fb", "n=%2B7&x=1"), 200,
         R"({"params":{"id":"a/b"},"query":{"n":7},"body":null})"},
        {keyed("HEAD", "/api/items/x"), 200, R"({"params":{"id":"x"},"query":{},"body":null})"},
        {keyed("GET", "/api/items/"), 404, ""},
        {keyed("GET", "/api/items"), 404, ""},
        {keyed("GET", "/api/items/x/"), 404, ""},
        {keyed("GET", "/api/items//tag"), 404, ""},
        {keyed("DELETE", "/api/items/latest"), 405, ""},
        {keyed("GET", "/api/boom"), 500, "boom"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request.method + " " + c.request.path);
        const http::Response response = answer(*router, c.request);
        EXPECT_EQ(response.status, c.status);
        EXPECT_EQ(response.body, c.body);
        EXPECT_EQ(response.header("access-control-allow-origin"), "*");
    }
    EXPECT_EQ(answer(*router, keyed("DELETE", "/api/items/latest")).header("allow"), "GET,HEAD");
    EXPECT_EQ(answer(*router, keyed("POST", "/api/items/x")).header("allow"), "GET,HEAD,PUT");
}

TEST(RouterTest, JsonBodies) {
    const auto router = make_router();
    const struct {
        const char* what;
        BodyResult body;
        int status;
        std::string text;
    } cases[] = {
        {"fits", R"({"count":3,"extra":"ignored"})", 200, R"({"ok":true})"},
        {"wrong type", R"({"count":"3"})", 422,
         "Failed to deserialize the JSON body into the target type: missing field `count`"},
        {"duplicate", R"({"count":1,"count":2})", 422,
         "Failed to deserialize the JSON body into the target type: duplicate field `count`"},
        {"nested duplicate", R"({"count":1,"o":{"a":1,"a":1}})", 422,
         "Failed to deserialize the JSON body into the target type: duplicate field `a`"},
        {"syntax", R"({"count":1,})", 400, "Failed to parse the request body as JSON: parse error"},
        {"not UTF-8", "\"\xff\"", 400, "Failed to parse the request body as JSON: parse error"},
        {"too large", std::unexpected(BodyError{BodyError::Kind::too_large, ""}), 413,
         "Failed to buffer the request body: length limit exceeded"},
        {"unreadable", std::unexpected(BodyError{BodyError::Kind::unreadable, "bad chunk"}), 400,
         "Failed to buffer the request body: bad chunk"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const http::Response response = answer(*router, keyed("POST", "/api/items/1/tag"), c.body);
        EXPECT_EQ(response.status, c.status);
        EXPECT_EQ(response.body.substr(0, c.text.size()), c.text) << response.body;
    }
}

TEST(RouterTest, ContentTypesThatNameJson) {
    const auto router = make_router();
    const struct {
        std::optional<std::string> type;
        bool accepted;
    } cases[] = {
        {"application/json", true},
        {"Application/JSON; charset=utf-8", true},
        {"application/merge-patch+json", true},
        {"application/+json", false},
        {"text/json", false},
        {"application/jsonx", false},
        {"", false},
        {std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type.value_or("(none)"));
        http::Request request = keyed("PUT", "/api/items/1");
        request.headers.pop_back();
        if (c.type) {
            request.headers.push_back({"Content-Type", *c.type});
        }
        const Admission admission = router->admit(request);
        EXPECT_EQ(!admission.answer.has_value(), c.accepted);
        if (c.accepted) {
            EXPECT_EQ(admission.body_limit, k_json_body_limit);
        } else {
            EXPECT_EQ(admission.answer->status, 415);
        }
    }
}

TEST(RouterTest, RoutesWithoutBodyLeaveItUnread) {
    const auto router = make_router();
    const Admission admission = router->admit(keyed("GET", "/api/items/1"));
    EXPECT_FALSE(admission.answer.has_value());
    EXPECT_FALSE(admission.body_limit.has_value());
}

TEST(AuthTest, KeysMatchOnlyWhenEqual) {
    EXPECT_TRUE(keys_match("abc", "abc"));
    using namespace std::string_view_literals;
    for (const std::string_view offered :
         {""sv, "ab"sv, "abcd"sv, "abd"sv, "Abc"sv, "abcabc"sv, "ab\0"sv}) {
        SCOPED_TRACE(offered);
        EXPECT_FALSE(keys_match(offered, "abc"));
    }
    EXPECT_FALSE(keys_match("", ""));
    EXPECT_FALSE(require_api_key("", keyed("GET", "/api/health")).has_value());
    EXPECT_EQ(require_api_key("", keyed("GET", "/api/x"))->status, 401);
    EXPECT_FALSE(require_api_key("key", keyed("GET", "/api/x")).has_value());
}

}  // namespace
}  // namespace corlen::daemon
