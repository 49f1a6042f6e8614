// The frame in process, with a route table of its own: route choice, input reading and the work
// it hands out. The real table is exercised through the program in daemon_program_test.cpp.
#include "daemon/http/router.hpp"

#include <future>
#include <latch>

#include <gtest/gtest.h>

#include "daemon/http/answers.hpp"
#include "daemon/http/auth.hpp"
#include "infra/json.hpp"

namespace corlen::daemon {
namespace {

// Stands both in the daemon state and in the requests `keyed` builds, so those pass the key check
// and reach the routes.
constexpr std::string_view k_key = "key";

// Echoes what the handler was given.
http::Response echo(const RouteInput& input) {
    // The ordered JSON keeps the members as inserted, which lets the tests compare the answer as
    // plain text. Both objects are created up front so that a request without parameters shows
    // "{}" rather than nothing; the body is null where the route reads none.
    nlohmann::ordered_json seen{{"params", nlohmann::ordered_json::object()},
                                {"query", nlohmann::ordered_json::object()},
                                {"body", input.body}};
    for (const auto& [name, value] : input.params) {
        seen["params"][name] = value;
    }
    for (const auto& [name, value] : input.query) {
        // Visiting writes the value in the type it was read as: n=7 appears as the number 7, not
        // as a text.
        std::visit([&, key = name](const auto& v) { seen["query"][key] = v; }, value);
    }
    return json_answer(seen);
}

// A typed body: {"count": unsigned}; the reason names a text given in its place, as the body
// readers do.
http::Response typed(const RouteInput& input) {
    // For a body that is not an object this finds nothing either, so a bare text or a list is
    // answered as a missing field.
    if (!input.body.contains("count")) {
        return body_type_rejection("missing field `count`");
    }
    if (input.body["count"].is_string()) {
        return body_type_rejection("invalid type: string \"" +
                                   input.body["count"].get<std::string>() + "\", expected u64");
    }
    return ok_answer();
}

// Work that fails naming what it was given, as the services' work does ("Unknown service: x").
http::Response missing(const RouteInput& input) {
    // The error type's own wording adds " not found" behind the quoted name, as the expected text
    // further down shows.
    return error_answer(error::NotFound{"Item '" + std::string(input.param("id")) + "'"});
}

// Serves two routes, one run at once and one on the pool: an exception must become a 500 on either
// path.
http::Response boom(const RouteInput&) {
    throw std::runtime_error("boom");
}

std::shared_ptr<const Router> make_router(infra::BlockingPool& pool) {
    auto state = std::make_shared<const DaemonState>(DaemonState{std::string(k_key), {}});
    // "/api/items/:id" stands before "/api/items/latest" on purpose: were routes taken in table
    // order, the literal one would never be reached. The table also has two methods on one
    // pattern, for the Allow header.
    return std::make_shared<const Router>(
        state, std::vector<Route>{
                   {"GET", "/api/items/:id", at_once(echo), {{"n", QueryKind::unsigned_integer}}},
                   {"GET", "/api/items/latest", on_pool(pool, echo)},
                   {"POST", "/api/items/:id/tag", at_once(typed), {}, BodyInput::json},
                   {"PUT", "/api/items/:id", on_pool(pool, echo), {}, BodyInput::json},
                   {"GET", "/api/items/:id/missing", at_once(missing)},
                   {"GET", "/api/boom", at_once(boom)},
                   {"GET", "/api/boom/later", on_pool(pool, boom)},
               });
}

std::shared_ptr<const Router> make_router() {
    // Static, so that one pool serves all tests and outlives the routers that hand work to it.
    static infra::BlockingPool pool;
    return make_router(pool);
}

// The content type must stay the last header: the content type test removes it with pop_back and
// needs the key to remain.
http::Request keyed(std::string method, std::string path, std::string query = {}) {
    return {std::move(method),
            std::move(path),
            std::move(query),
            {{"x-api-key", std::string(k_key)}, {"content-type", "application/json"}}};
}

// The answer the server would send: the admission's, or its work's on `body`, once it comes.
std::future<http::Response> begin(const Router& router, const http::Request& request,
                                  BodyResult body = "") {
    // The two steps of the server in small: admission sees only the head, and the body is handed
    // over only if there is work left to do.
    Admission admission = router.admit(request);
    // Shared, because the work may answer on a pool thread after this function has returned, and
    // because a promise cannot be copied along with the lambda that holds it.
    auto answered = std::make_shared<std::promise<http::Response>>();
    auto response = answered->get_future();
    if (admission.answer) {
        answered->set_value(std::move(*admission.answer));
    } else {
        // The promise takes one value; a second answer to the same request would throw here.
        admission.work(std::move(body), Responder([answered](http::Response sent) {
                           answered->set_value(std::move(sent));
                       }));
    }
    return response;
}

http::Response answer(const Router& router, const http::Request& request, BodyResult body = "") {
    // Blocks until the answer is there, so it suits work at once and work on the pool alike. A
    // test that must look before the answer comes uses `begin`.
    return begin(router, request, std::move(body)).get();
}

// The path is split into segments before it is decoded, so "a%2Fb" stays one parameter and becomes
// "a/b". HEAD is served by the GET route and keeps its body at this stage. An empty segment or a
// trailing slash matches no route and gives 404, while a known path with another method gives 405.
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
        // What an exception says goes to the log only.
        {keyed("GET", "/api/boom"), 500, "Internal server error"},
        {keyed("GET", "/api/boom/later"), 500, "Internal server error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request.method + " " + c.request.path);
        const http::Response response = answer(*router, c.request);
        EXPECT_EQ(response.status, c.status);
        EXPECT_EQ(response.body, c.body);
        // Error answers need this header too: without it a browser would keep a page of another
        // origin from reading the status and text.
        EXPECT_EQ(response.header("access-control-allow-origin"), "*");
    }
    // Allow lists the methods of the chosen pattern only, with HEAD added to GET. "latest" would
    // also fit PUT "/api/items/:id", yet PUT is left out because the literal path has been chosen.
    EXPECT_EQ(answer(*router, keyed("DELETE", "/api/items/latest")).header("allow"), "GET,HEAD");
    EXPECT_EQ(answer(*router, keyed("POST", "/api/items/x")).header("allow"), "GET,HEAD,PUT");
}

// A body fails in stages with a status each: 413 or 400 when it could not be read, 400 when it is
// not JSON or is nested too deep, 422 when it is JSON of the wrong shape. The outer object counts
// as a level, so seven lists inside it make 8 and pass, while eight make 9. Brackets within a text
// do not count, even after an escaped quote.
TEST(RouterTest, JsonBodies) {
    const auto router = make_router();
    const struct {
        const char* what;
        // Holds either the body's text or the error met in reading it, so the rows for failed
        // reads need no connection.
        BodyResult body;
        int status;
        std::string text;
    } cases[] = {
        {"fits", R"({"count":3,"extra":"ignored"})", 200, R"({"ok":true})"},
        {"wrong type", R"({"count":"3"})", 422,
         "Failed to deserialize the JSON body into the target type: invalid type: string \"3\", "
         "expected u64"},
        {"duplicate", R"({"count":1,"count":2})", 422,
         "Failed to deserialize the JSON body into the target type: duplicate field `count`"},
        {"nested duplicate", R"({"count":1,"o":{"a":1,"a":1}})", 422,
         "Failed to deserialize the JSON body into the target type: duplicate field `a`"},
        {"syntax", R"({"count":1,})", 400, "Failed to parse the request body as JSON: parse error"},
        {"deep enough", R"({"count":1,"o":[[[[[[[1]]]]]]]})", 200, R"({"ok":true})"},
        {"too deep", R"({"count":1,"o":[[[[[[[[1]]]]]]]]})", 400,
         "Failed to parse the request body as JSON: nested deeper than 8 levels"},
        {"brackets in texts", R"({"count":1,"o":"[[[[[[[[[[{{{{{{{{{{\"[["})", 200,
         R"({"ok":true})"},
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
        // Only the beginning is compared, since a parse error goes on with details from the JSON
        // library.
        EXPECT_EQ(response.body.substr(0, c.text.size()), c.text) << response.body;
    }
}

// A rejection that repeats a value of the body shows at most an excerpt of it, whose end still
// says what was expected.
TEST(RouterTest, RejectionsRepeatOnlyAnExcerptOfTheBody) {
    const auto router = make_router();
    // One mebibyte, so that any answer that repeated the value in full would be far over the 400
    // bytes allowed below.
    const std::string value(1024 * 1024, 'v');
    const struct {
        const char* what;
        std::string body;
        int status;
        // Beginning and end are checked apart, as the excerpt drops the middle. The end shows that
        // the closing quote and the words behind it survive the cut.
        std::string start;
        std::string end;
    } cases[] = {
        {"wrong type", R"({"count":")" + value + R"("})", 422,
         "Failed to deserialize the JSON body into the target type: invalid type: string \"vvv",
         "vvv\", expected u64"},
        {"duplicate", R"({"count":1,")" + value + R"(":1,")" + value + R"(":2})", 422,
         "Failed to deserialize the JSON body into the target type: duplicate field `vvv", "vvv`"},
        {"syntax", R"({"count":")" + value, 400,
         "Failed to parse the request body as JSON: parse error", "vvv'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const http::Response response = answer(*router, keyed("POST", "/api/items/1/tag"), c.body);
        EXPECT_EQ(response.status, c.status);
        // Counts the whole answer in bytes, its fixed words included.
        EXPECT_LE(response.body.size(), 400U);
        EXPECT_NE(response.body.find("\u2026"), std::string::npos) << response.body;
        EXPECT_TRUE(response.body.starts_with(c.start)) << response.body;
        EXPECT_TRUE(response.body.ends_with(c.end)) << response.body;
    }
}

// The reason a body reader gives writes the value's special characters as escapes ("\x08"); the
// excerpt never cuts one, which would leave a backslash before "…" or a tail that reads as
// another escape.
TEST(RouterTest, ShortenedRejectionKeepsEscapesWhole) {
    // Three characters with escapes of different length: "\x08" takes four characters, the other
    // two take two each.
    for (const char special : {'\b', '\\', '\n'}) {
        // Up to three letters in front shift the escapes against the place of the cut, so that it
        // would fall on each of the four positions within "\x08" in turn.
        for (std::size_t lead = 0; lead < 4; ++lead) {
            // Round brackets matter: with braces the JSON library can build a list of one element
            // instead of a text.
            const nlohmann::ordered_json value(std::string(lead, 'a') + std::string(300, special));
            const http::Response response =
                body_type_rejection(infra::json_record::describe(value));
            SCOPED_TRACE(response.body);
            EXPECT_EQ(response.status, 422);
            const std::string_view escape = special == '\b'   ? "\\x08"
                                            : special == '\\' ? "\\\\"
                                                              : "\\n";
            const std::string_view body = response.body;
            // The ellipsis takes three bytes in UTF-8, which is why the second part begins at cut
            // + 3.
            const auto cut = body.find("\u2026");
            ASSERT_NE(cut, std::string_view::npos);
            for (const std::string_view part : {body.substr(0, cut), body.substr(cut + 3)}) {
                // Past the fixed words every backslash begins one whole escape, and the end
                // begins with one.
                const auto first = part.find('\\');
                // The first part starts with fixed words and the leading letters, so its first
                // backslash may stand anywhere. The second must begin with one, or the cut went
                // through an escape.
                EXPECT_TRUE(part.data() == body.data() || first == 0) << part;
                // The escapes run to the closing quote. The first part has none after its first
                // backslash; the length is then huge, and substr shortens it to the end of the
                // part.
                const std::string_view escapes = part.substr(first, part.find('"', first) - first);
                // Half an escape left at the cut shows as a remainder: "\x0" before the ellipsis
                // would make the length no multiple of four.
                EXPECT_EQ(escapes.size() % escape.size(), 0U) << escapes;
                for (std::size_t at = 0; at + escape.size() <= escapes.size();
                     at += escape.size()) {
                    EXPECT_EQ(escapes.substr(at, escape.size()), escape) << at;
                }
            }
        }
    }
}

// An error text that repeats what the client sent shows its control characters escaped, so a
// client that prints it is not steered by them.
TEST(RouterTest, ErrorTextsShowControlCharactersEscaped) {
    const auto router = make_router();
    // The parameter is decoded first and escaped only for the answer. "%1B%5B2J" is the sequence
    // that clears a terminal: its escape byte becomes "\x1b" while the "[" stays. "%C2%9B" is one
    // control character in two bytes and is shown by its code, "\x9b".
    const http::Response failed =
        answer(*router, keyed("GET", "/api/items/a%00b%1B%5B2J%0D%0Ac%C2%9B/missing"));
    EXPECT_EQ(failed.status, 500);
    EXPECT_EQ(failed.body, "Item 'a\\x00b\\x1b[2J\\x0d\\x0ac\\x9b' not found");
    const http::Response rejected =
        answer(*router, keyed("POST", "/api/items/1/tag"), R"({"count":"a\u0000\u001b[1m"})");
    // Here the control characters come out of JSON escapes in the body, and the rejection shows
    // them in the same form.
    EXPECT_EQ(rejected.status, 422);
    EXPECT_EQ(rejected.body,
              "Failed to deserialize the JSON body into the target type: invalid type: string "
              "\"a\\x00\\x1b[1m\", expected u64");
}

// Work for the pool waits its turn; past the pool's queue it is refused at once with 503.
TEST(RouterTest, FullPoolAnswersBusy) {
    // One thread and one place in the queue: the first request runs, the second waits and the
    // third finds no room.
    infra::BlockingPool pool(1, std::chrono::seconds(10), 1);
    std::latch release(1);
    std::latch started(1);
    auto state = std::make_shared<const DaemonState>(DaemonState{std::string(k_key), {}});
    const auto router = std::make_shared<const Router>(
        state, std::vector<Route>{{"GET", "/api/wait",
                                   on_pool(pool,
                                           [&](const RouteInput&) {
                                               started.count_down();
                                               release.wait();
                                               return ok_answer();
                                           })},
                                  {"GET", "/api/now",
                                   on_pool(pool, [](const RouteInput&) { return ok_answer(); })}});
    auto running = begin(*router, keyed("GET", "/api/wait"));
    // Without this wait the first request might still be in the queue when the second comes, and
    // the second would be refused in place of the third.
    started.wait();
    auto queued = begin(*router, keyed("GET", "/api/now"));
    auto refused = begin(*router, keyed("GET", "/api/now"));
    // The refusal must already be there. The only thread is still held by the latch, so a request
    // that had been queued instead would make the get() below wait forever.
    ASSERT_EQ(refused.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    const http::Response busy = refused.get();
    EXPECT_EQ(busy.status, 503);
    EXPECT_EQ(busy.body, "The daemon is busy with too many requests. Try again later.");
    EXPECT_EQ(busy.header("access-control-allow-origin"), "*");
    // Frees the thread, after which the waiting request runs as well: being queued delays an
    // answer but does not lose it. Both are collected before the latches the handler refers to go
    // out of scope.
    release.count_down();
    EXPECT_EQ(running.get().status, 200);
    EXPECT_EQ(queued.get().status, 200);
}

// The type is compared without regard to case or parameters. A "+json" suffix counts only with a
// name before it, so "application/+json" is refused, as are "text/json" and a missing header.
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
        // Takes away the content type that `keyed` put last. The key stays, so a refusal is about
        // the type and not a 401.
        request.headers.pop_back();
        if (c.type) {
            request.headers.push_back({"Content-Type", *c.type});
        }
        // Admission alone decides: the type is judged from the head, before any body is read.
        const Admission admission = router->admit(request);
        EXPECT_EQ(!admission.answer.has_value(), c.accepted);
        if (c.accepted) {
            // A limit that is set tells the caller to read a body, and how much of it at most.
            EXPECT_EQ(admission.body_limit, k_json_body_limit);
        } else {
            EXPECT_EQ(admission.answer->status, 415);
        }
    }
}

// Work done at once is answered at admission, without a hand-off; work on the pool is handed
// out. Neither reads a body.
TEST(RouterTest, RoutesWithoutBodyLeaveItUnread) {
    const auto router = make_router();
    const Admission at_once = router->admit(keyed("GET", "/api/items/1"));
    ASSERT_TRUE(at_once.answer.has_value());
    EXPECT_EQ(at_once.answer->body, R"({"params":{"id":"1"},"query":{},"body":null})");
    EXPECT_EQ(at_once.answer->header("access-control-expose-headers"), "*");
    // The answer already exists, so there must be nothing left to run.
    EXPECT_FALSE(at_once.work);
    const Admission on_pool = router->admit(keyed("GET", "/api/items/latest"));
    EXPECT_FALSE(on_pool.answer.has_value());
    // No limit means no body is wanted; the work can be started straight away.
    EXPECT_FALSE(on_pool.body_limit.has_value());
}

// The offered keys cover a prefix, a longer key, a changed last letter, another case and the key
// repeated, which a comparison that wraps round the shorter text would accept.
TEST(AuthTest, KeysMatchOnlyWhenEqual) {
    EXPECT_TRUE(keys_match("abc", "abc"));
    using namespace std::string_view_literals;
    // The sv suffix keeps the zero byte of "ab\0", so that text is as long as the key and differs
    // only in its last byte.
    for (const std::string_view offered :
         {""sv, "ab"sv, "abcd"sv, "abd"sv, "Abc"sv, "abcabc"sv, "ab\0"sv}) {
        SCOPED_TRACE(offered);
        EXPECT_FALSE(keys_match(offered, "abc"));
    }
    // An empty configured key matches nothing, not even an empty offer; otherwise a daemon without
    // a key would let everyone in.
    EXPECT_FALSE(keys_match("", ""));
    // An empty result means the request may go on. Health passes even though no key is configured,
    // while any other path is then answered with 401 whatever key it brings.
    EXPECT_FALSE(require_api_key("", keyed("GET", "/api/health")).has_value());
    EXPECT_EQ(require_api_key("", keyed("GET", "/api/x"))->status, 401);
    EXPECT_FALSE(require_api_key("key", keyed("GET", "/api/x")).has_value());
}

}  // namespace
}  // namespace corlen::daemon
