/*
 * Pins down the text form of instants from both sides, writing and reading, with tables of cases
 * walked by a loop. Writing is strict, with one spelling per instant, while reading also takes
 * looser spellings and brings them to the same UTC instant. Failures come back as a value holding
 * a fixed reason, and the tests compare that reason word for word. The last test changes the
 * process's time zone, as local output depends on it.
 */
#include "config/time_stamp.hpp"

#include <cstdlib>
#include <ctime>
#include <optional>

#include <gtest/gtest.h>

namespace corlen::config {
namespace {

using namespace std::chrono;

// A whole second, so the fraction in a case's text comes from what the case adds to it.
const UtcTime k_base = sys_days{year{2025} / March / 7} + 14h + 5min + 9s;

// The fraction grows in groups of three digits: none, 3, 6 or 9. So 250ms is written .250, not
// .25, and 1ns needs all nine digits.
TEST(TimeStampTest, WrittenWithTheShortestExactFraction) {
    const struct {
        nanoseconds past;
        std::string_view text;
    } cases[] = {
        {0ns, "2025-03-07T14:05:09Z"},
        {250ms, "2025-03-07T14:05:09.250Z"},
        {123456us, "2025-03-07T14:05:09.123456Z"},
        {1ns, "2025-03-07T14:05:09.000000001Z"},
        {123456789ns, "2025-03-07T14:05:09.123456789Z"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(format_timestamp(k_base + c.past), c.text);
        const auto read = parse_timestamp(c.text);
        ASSERT_TRUE(read.has_value()) << read.error();
        EXPECT_EQ(*read, k_base + c.past) << c.text;
    }
}

// An offset is subtracted to reach UTC: 15:05:09+01:00 and 09:05:09-05:00 are both 14:05:09Z. Of
// the thirteen fraction digits nine count, giving 123456789ns.
TEST(TimeStampTest, ReadsLenientFormsAsTheUtcInstant) {
    const struct {
        std::string_view text;
        UtcTime expected;
    } cases[] = {
        {"2025-03-07 14:05:09Z", k_base},
        {"2025-03-07t14:05:09z", k_base},
        {"2025-03-07T14:05:09 UTC", k_base},
        {"  2025-03-07T14:05:09utc  ", k_base},
        {"2025-03-07 15:05:09+01:00", k_base},
        {"2025-03-07T09:05:09-05:00", k_base},
        {"2025-03-07T09:05:09-0500", k_base},
        {"2025-03-07T14:05:09.1234567891234Z", k_base + 123456789ns},
        {"2025-03-07T14:05:09.5Z", k_base + 500ms},
        {"2024-02-29T00:00:00Z", sys_days{year{2024} / February / 29}},
    };
    for (const auto& c : cases) {
        const auto read = parse_timestamp(c.text);
        ASSERT_TRUE(read.has_value()) << c.text << ": " << read.error();
        EXPECT_EQ(*read, c.expected) << c.text;
    }
    // The offset that was read is not kept: writing the instant again gives the UTC form with Z.
    EXPECT_EQ(format_timestamp(*parse_timestamp("2025-03-07 15:05:09+01:00")),
              "2025-03-07T14:05:09Z");
}

// Month 13 and hour 24 break a single field's range, while 30 February has fields that are each in
// range but name no day, hence the different reason. A text without a zone counts as cut short,
// not as local time.
TEST(TimeStampTest, RefusesWithFixedReasons) {
    const struct {
        std::string_view text;
        std::string_view reason;
    } cases[] = {
        {"2025-03-07", "premature end of input"},
        {"2025-03-07T14:05", "premature end of input"},
        {"2025-03-07T14:05:09", "premature end of input"},
        {"2025/03/07T14:05:09Z", "input contains invalid characters"},
        {"2025-03-07X14:05:09Z", "input contains invalid characters"},
        {"2025-03-07T14:05:09Zjunk", "trailing input"},
        {"2025-13-07T14:05:09Z", "input is out of range"},
        {"2025-03-07T24:05:09Z", "input is out of range"},
        {"2025-02-30T14:05:09Z", "no possible date and time matching input"},
        {"", "premature end of input"},
    };
    for (const auto& c : cases) {
        const auto read = parse_timestamp(c.text);
        ASSERT_FALSE(read.has_value()) << c.text;
        EXPECT_EQ(read.error(), c.reason) << c.text;
    }
}

// Instants are counted in signed 64-bit nanoseconds; a text outside what that holds must be
// refused, not wrapped round to some other date that would then be written back.
TEST(TimeStampTest, RangeIsWhatNanosecondsCanHold) {
    // The earliest instant lies inside the second 00:12:43, whose own start is already too early
    // to be held. Converting the whole second first and adding .145224192 afterwards would
    // therefore overflow on a valid text.
    const UtcTime earliest = UtcTime::min();
    const UtcTime latest = UtcTime::max();
    const struct {
        std::string_view text;
        std::optional<UtcTime> expected;  // absent: refused as out of range
    } cases[] = {
        {"1677-09-21T00:12:43.145224192Z", earliest},
        {"2262-04-11T23:47:16.854775807Z", latest},
        {"1677-09-21T00:12:43.145224191Z", std::nullopt},
        {"2262-04-11T23:47:16.854775808Z", std::nullopt},
        {"2262-04-11T23:47:17Z", std::nullopt},
        {"1677-09-21T00:12:43Z", std::nullopt},
        {"2300-01-01T00:00:00Z", std::nullopt},
        {"1600-01-01T00:00:00Z", std::nullopt},
        {"0000-01-01T00:00:00Z", std::nullopt},
        {"9999-12-31T23:59:59.999999999Z", std::nullopt},
        // The offset moves the instant over the edge, or back inside it.
        {"2262-04-11T23:47:16.854775807-00:01", std::nullopt},
        {"2262-04-12T00:46:16.854775807+01:00", latest - 1min},
        {"1677-09-21T00:12:43.145224192+00:01", std::nullopt},
    };
    // The range applies after the offset: 00:46:16 on 12 April at +01:00 is 23:46:16Z on the 11th,
    // one minute inside the limit.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto read = parse_timestamp(c.text);
        if (c.expected) {
            ASSERT_TRUE(read.has_value()) << read.error();
            EXPECT_EQ(*read, *c.expected);
        } else {
            ASSERT_FALSE(read.has_value()) << format_timestamp(*read);
            EXPECT_EQ(read.error(), "input is out of range");
        }
    }
}

// One nanosecond before 1970 must round down to 23:59:59 of the day before; cutting towards zero
// would give the wrong second and a negative fraction.
TEST(TimeStampTest, EveryInstantIsWrittenAsItsOwnDate) {
    const struct {
        UtcTime time;
        std::string_view text;
    } cases[] = {
        {UtcTime::min(), "1677-09-21T00:12:43.145224192Z"},
        {UtcTime::max(), "2262-04-11T23:47:16.854775807Z"},
        {UtcTime{} - 1ns, "1969-12-31T23:59:59.999999999Z"},
        {UtcTime{}, "1970-01-01T00:00:00Z"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(format_timestamp(c.time), c.text);
        const auto read = parse_timestamp(c.text);
        ASSERT_TRUE(read.has_value()) << c.text << ": " << read.error();
        EXPECT_EQ(*read, c.time) << c.text;
    }
}

// Seconds are cut, not rounded: 02:00:45 stays 02:00.
TEST(TimeStampTest, LocalMinuteDropsSeconds) {
    const local_seconds moment = local_days{year{2025} / March / 7} + 2h + 0min + 45s;
    EXPECT_EQ(format_local_minute(moment), "2025-03-07 02:00");
}

// The offset is the zone's at that instant: summer time included, and half hours.
TEST(TimeStampTest, LocalTimestampCarriesTheZonesOffset) {
    const struct {
        const char* zone;
        UtcTime time;
        std::string_view text;
    } cases[] = {
        {"UTC", k_base, "2025-03-07T14:05:09+00:00"},
        {"Asia/Kolkata", k_base + 250ms, "2025-03-07T19:35:09.250+05:30"},
        {"America/New_York", k_base, "2025-03-07T09:05:09-05:00"},
        {"America/New_York", k_base + days(100), "2025-06-15T10:05:09-04:00"},
    };
    for (const auto& c : cases) {
        // TZ belongs to the whole process, so each case overwrites it, and tzset makes the C
        // library take it up before formatting.
        setenv("TZ", c.zone, 1);
        tzset();
        EXPECT_EQ(format_local_timestamp(c.time), c.text) << c.zone;
        EXPECT_EQ(parse_timestamp(c.text), c.time) << "reads back as the same instant";
    }
}

}  // namespace
}  // namespace corlen::config
