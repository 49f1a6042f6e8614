// Reading query strings and path parameters.
#include "daemon/http/request_input.hpp"

#include <gtest/gtest.h>

namespace corlen::daemon {
namespace {

// Both tables of cases below are read with these fields. They are optional, as none sets the third
// member, and a name not declared here is ignored.
const QueryField k_fields[] = {{"tail", QueryKind::unsigned_integer},
                               {"since", QueryKind::signed_integer},
                               {"path", QueryKind::text}};

// Pairs are split first and decoded afterwards: "%2B5" becomes "+5" and reads as 5, "pa%74h" names
// path, and only the first "=" separates. Names keep their case, so "TAIL" is an unknown field. A
// broken escape stays as written, and a byte that is not UTF-8 becomes the replacement character.
TEST(QueryTest, ReadsDeclaredFields) {
    const struct {
        std::string query;
        QueryValues values;
    } cases[] = {
        {"", {}},
        {"tail=0", {{"tail", std::uint64_t{0}}}},
        {"tail=%2B5", {{"tail", std::uint64_t{5}}}},
        {"TAIL=10&foo=bar&&since=-60", {{"since", std::int64_t{-60}}}},
        {"tail=18446744073709551615", {{"tail", std::uint64_t{18446744073709551615ULL}}}},
        {"since=-9223372036854775808", {{"since", std::int64_t{INT64_MIN}}}},
        {"path=%2Fvar%2Flog+x%zz", {{"path", std::string("/var/log x%zz")}}},
        {"path=", {{"path", std::string()}}},
        {"path", {{"path", std::string()}}},
        {"path=%FF", {{"path", std::string("\xef\xbf\xbd")}}},
        {"pa%74h=a=b", {{"path", std::string("a=b")}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        const auto values = read_query(c.query, k_fields);
        ASSERT_TRUE(values.has_value()) << values.error();
        EXPECT_EQ(*values, c.values);
    }
}

// The out-of-range rows lie one past the limits accepted above. Digits are checked before the
// range: "+-99999999999999999999" is an invalid digit, not a number too small. A repeated field is
// refused even when both values are equal.
TEST(QueryTest, RefusesWithTheReason) {
    const struct {
        std::string query;
        std::string reason;
    } cases[] = {
        {"tail=", "tail: cannot parse integer from empty string"},
        {"tail=+5", "tail: invalid digit found in string"},  // "+" decodes to a blank
        {"tail=-1", "tail: invalid digit found in string"},
        {"tail=2h", "tail: invalid digit found in string"},
        {"tail=%2B", "tail: invalid digit found in string"},
        {"tail=18446744073709551616", "tail: number too large to fit in target type"},
        {"since=-9223372036854775809", "since: number too small to fit in target type"},
        {"since=%2B-5", "since: invalid digit found in string"},
        {"since=%2B-99999999999999999999", "since: invalid digit found in string"},
        {"since=2026-03-04T10:00:00", "since: invalid digit found in string"},
        {"tail=10&tail=20", "duplicate field `tail`"},
        {"path=a&path=a", "duplicate field `path`"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        const auto values = read_query(c.query, k_fields);
        ASSERT_FALSE(values.has_value());
        EXPECT_EQ(values.error(), c.reason);
    }
    // The third member makes a field required. The undeclared "tail" is passed over, so what is
    // reported is the absence of path.
    const QueryField required[] = {{"path", QueryKind::text, true}};
    EXPECT_EQ(read_query("tail=1", required).error(), "missing field `path`");
}

}  // namespace
}  // namespace corlen::daemon
