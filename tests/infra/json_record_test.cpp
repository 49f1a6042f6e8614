// Typed reading of records from JSON objects and from sequences of their member values.
#include <gtest/gtest.h>

#include "infra/json.hpp"

namespace corlen::infra::json_record {
namespace {

// Mixes the kinds of member the reader tells apart. An object must hold name; last keeps its
// default when absent but may not be null, while n and flag accept both.
struct Sample {
    std::string name;                // required
    std::optional<std::uint32_t> n;  // optional: null or absent leave it unset
    std::optional<bool> flag;        // optional
    bool last = false;               // required, omissible
};

error::Result<Sample> read_sample(std::string_view text) {
    Sample sample;
    // Each reader writes straight into the member it was given, so sample has to exist before this
    // table. The table's order is also the order of a sequence's elements: in ["a",7,null] the 7
    // goes to n and the null to flag. The closing true marks last as omissible, so a sequence may
    // stop after three elements, but not after two, because flag is optional without being
    // omissible.
    const Field fields[] = {
        {"name", true, json_record::text(sample.name)},
        {"n", false, optional_u32(sample.n)},
        {"flag", false, optional_boolean(sample.flag)},
        {"last", true, boolean(sample.last), true},
    };
    return finish(read_record(Json::parse(text), "Sample", fields), std::move(sample));
}

// The largest u32, 4294967295, is read and the next integer is refused. An integer out of range
// counts as an invalid value, while 2.5 and "2" count as an invalid type. A member with no field
// in the table, such as other, is passed over.
TEST(JsonRecordTest, ObjectsAndSequences) {
    const struct {
        const char* text;
        std::optional<std::string> fault;  // absent: read
        std::optional<std::uint32_t> n = std::nullopt;
        bool last = false;
    } cases[] = {
        {R"({"name":"a"})", std::nullopt},
        {R"({"name":"a","n":null,"flag":null,"other":[1]})", std::nullopt},
        {R"({"name":"a","n":4294967295,"last":true})", std::nullopt, 4294967295U, true},
        {R"(["a",7,null])", std::nullopt, 7U},
        {R"(["a",null,true,true])", std::nullopt, std::nullopt, true},
        {R"({})", "missing field `name`"},
        {R"({"name":"a","last":null})", "invalid type: null, expected a boolean"},
        {R"({"name":"a","n":-1})", "invalid value: integer `-1`, expected u32"},
        {R"({"name":"a","n":4294967296})", "invalid value: integer `4294967296`, expected u32"},
        {R"({"name":"a","n":2.5})", "invalid type: floating point `2.5`, expected u32"},
        {R"({"name":"a","n":"2"})", R"(invalid type: string "2", expected u32)"},
        {R"(["a",null])", "invalid length 2, expected struct Sample with 4 elements"},
        {R"(["a",null,null,false,1])", "invalid length 5, expected struct Sample with 4 elements"},
        {R"([])", "invalid length 0, expected struct Sample with 4 elements"},
        {R"("a")", R"(invalid type: string "a", expected struct Sample)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto read = read_sample(c.text);
        if (c.fault) {
            ASSERT_FALSE(read.has_value());
            EXPECT_EQ(error::app_error_display(read.error()), "JSON error: " + *c.fault);
            // A refused text has no record to look at, so the checks on the value below must not
            // be reached.
            continue;
        }
        ASSERT_TRUE(read.has_value()) << error::debug_string(read.error());
        EXPECT_EQ(read->name, "a");
        EXPECT_EQ(read->n, c.n);
        EXPECT_EQ(read->last, c.last);
    }
}

TEST(JsonRecordTest, TextListsTakeNullAsUnset) {
    // Starts filled, so that the null below is seen to clear the list and not merely to leave it
    // alone.
    std::optional<std::vector<std::string>> list = std::vector<std::string>{"x"};
    const auto read = optional_text_list(list);
    ASSERT_TRUE(read(Json(nullptr)).has_value());
    EXPECT_FALSE(list.has_value());
    ASSERT_TRUE(read(Json::parse(R"(["a",""])")).has_value());
    EXPECT_EQ(list, (std::vector<std::string>{"a", ""}));
    // The debug form wraps the message in the error's kind and escapes the quotes within it.
    EXPECT_EQ(error::debug_string(read(Json::parse(R"(["a",1])")).error()),
              R"(Json("invalid type: integer `1`, expected a string"))");
    EXPECT_EQ(error::debug_string(read(Json("a")).error()),
              R"(Json("invalid type: string \"a\", expected a sequence"))");
}

// Faults about a secret member's value name its kind, never the value: in an object, in a
// sequence and inside a list the member holds.
TEST(JsonRecordTest, SecretValuesStayOutOfFaults) {
    struct Secrets {
        std::string password;
        std::optional<std::vector<std::string>> tokens;
        std::optional<std::uint32_t> api_key;
        std::string name;
    } read;
    // The three secret names are spelled in snake, camel and upper case with a hyphen, and each
    // must be recognised. The two required members are omissible, so a case can give just the
    // member it is about.
    const Field fields[] = {
        {"mysql_password", true, text(read.password), true},
        {"refreshTokens", false, optional_text_list(read.tokens)},
        {"API-KEY", false, optional_u32(read.api_key)},
        {"name", true, text(read.name), true},
    };
    // The sequence [true] is also too short, yet its fault is the type of its first element:
    // values are read before the length is judged. In the token list two good strings come before
    // the 7, and neither may show up in the message.
    const struct {
        const char* text;
        std::string_view fault;
    } cases[] = {
        {R"({"mysql_password":987654321})", "invalid type: integer, expected a string"},
        {R"([true])", "invalid type: boolean, expected a string"},
        {R"({"refreshTokens":["ok","s3cret",7]})", "invalid type: integer, expected a string"},
        {R"({"refreshTokens":"s3cret"})", "invalid type: string, expected a sequence"},
        {R"({"API-KEY":-98765})", "invalid value: integer, expected u32"},
        {R"({"API-KEY":"98765"})", "invalid type: string, expected u32"},
        // Other members keep their values in the text.
        {R"({"name":12345})", "invalid type: integer `12345`, expected a string"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto result = read_record(Json::parse(c.text), "Secrets", fields);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(error::app_error_display(result.error()), "JSON error: " + std::string(c.fault));
    }
    // Whether the value is shown depends on the member's name alone: the same 42 is hidden for
    // daemonApiKey and shown for port. Plain describe is given no name and shows it.
    EXPECT_EQ(describe_member("daemonApiKey", Json(42)), "integer");
    EXPECT_EQ(describe_member("port", Json(42)), "integer `42`");
    EXPECT_EQ(describe(Json(42)), "integer `42`");
}

TEST(JsonRecordTest, SyntaxFaultsOfTextsThatMayHoldSecretsQuoteNothing) {
    const struct {
        std::string_view text;
        // Whether the message may repeat the malformed token tru3. The same token is hidden beside
        // the key Password and shown beside tag.
        bool quoted;
    } cases[] = {
        {R"({"mysql_password": "hunter2)", false},
        {R"({"a": "hunter2\u00)", false},  // an escape can spell any key
        {R"({"Password": tru3})", false},
        {R"({"tag": tru3})", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto parsed = parse_json_strict(c.text);
        ASSERT_FALSE(parsed.has_value());
        const std::string message = error::app_error_display(parsed.error());
        // The parser's error number and the start of its message survive even when the quoted part
        // is withheld.
        EXPECT_TRUE(message.starts_with("JSON error: [json.exception.parse_error.101] parse error"))
            << message;
        EXPECT_EQ(message.find("hunter2"), std::string::npos) << message;
        EXPECT_EQ(message.find("tru3") != std::string::npos, c.quoted) << message;
    }
}

}  // namespace
}  // namespace corlen::infra::json_record
