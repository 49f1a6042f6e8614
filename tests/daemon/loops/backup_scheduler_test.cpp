// The backup scheduler's choices: the configured time, the mode, and the next daily run in a
// given local time zone from a given "now". The runs themselves are in loops_mariadb_test.cpp.
#include "daemon/loops/backup_scheduler.hpp"

#include <ctime>
#include <regex>

#include <gtest/gtest.h>

#include "daemon/loops/loop_fixtures.hpp"
#include "infra/runtime.hpp"
#include "support/scoped_env.hpp"

namespace corlen::daemon {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// Central European time by the POSIX rule, so no zone database is needed: clocks go forward
// from 02:00 to 03:00 on the last Sunday of March, back from 03:00 to 02:00 on that of October.
constexpr const char* k_berlin = "CET-1CEST,M3.5.0,M10.5.0/3";

// The process's local time zone for the life of the object.
class LocalZone {
  public:
    explicit LocalZone(const char* zone) {
        m_env.emplace("TZ", zone);
        tzset();
    }
    ~LocalZone() {
        m_env.reset();
        tzset();
    }
    LocalZone(const LocalZone&) = delete;
    LocalZone& operator=(const LocalZone&) = delete;

  private:
    std::optional<testutil::ScopedEnv> m_env;
};

config::UtcTime utc(const char* text) {
    const auto time = config::parse_timestamp(text);
    if (!time) {
        ADD_FAILURE() << text << ": " << time.error();
        return {};
    }
    return *time;
}

TEST(BackupTimeTest, HoursAndMinutesWithinTheDay) {
    const struct {
        const char* text;
        std::optional<DailyTime> expected;
    } cases[] = {
        {"02:00", DailyTime{2, 0}},
        {"7:5", DailyTime{7, 5}},
        {"+2:+5", DailyTime{2, 5}},
        {"02:00:30", DailyTime{2, 0}},
        {"23:59", DailyTime{23, 59}},
        {"0000023:0059", DailyTime{23, 59}},
        {"24:00", std::nullopt},
        {"12:60", std::nullopt},
        {"12", std::nullopt},
        {"", std::nullopt},
        {":", std::nullopt},
        {"ab:cd", std::nullopt},
        {" 2:00", std::nullopt},
        {"2:00 ", std::nullopt},
        {"-1:00", std::nullopt},
        {"++2:00", std::nullopt},
        {"+:00", std::nullopt},
        {"4294967296:00", std::nullopt},  // past 32 bits, not wrapped to 0
        {"2:", std::nullopt},
        {"1e1:00", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_backup_time(c.text), c.expected);
    }
}

TEST(BackupPlanTest, ModeIsChosenOnceInItsOrder) {
    using Schedule = config::BackupSchedule;
    const auto plan = [](Schedule schedule) { return plan_backup_schedule(schedule); };
    EXPECT_TRUE(std::holds_alternative<SchedulerDisabled>(plan({false, 6, "full", "02:00"})));
    EXPECT_TRUE(std::holds_alternative<SchedulerDisabled>(plan({false, 6, "full", std::nullopt})));
    EXPECT_TRUE(std::holds_alternative<NoSchedule>(plan({true, 0, "full", std::nullopt})));
    const auto interval = plan({true, 6, "full", std::nullopt});
    ASSERT_TRUE(std::holds_alternative<IntervalBackups>(interval));
    EXPECT_EQ(std::get<IntervalBackups>(interval).hours, 6U);
    const auto daily = plan({true, 6, "full", "7:5"});
    ASSERT_TRUE(std::holds_alternative<DailyBackups>(daily));
    EXPECT_EQ(std::get<DailyBackups>(daily).time, (DailyTime{7, 5}));
    // A time that does not read never falls back to the interval.
    for (const char* text : {"", "24:00", "x"}) {
        const auto invalid = plan({true, 6, "full", text});
        ASSERT_TRUE(std::holds_alternative<InvalidBackupTime>(invalid)) << text;
        EXPECT_EQ(std::get<InvalidBackupTime>(invalid).text, text);
    }
}

TEST(NextDailyRunTest, TodayWhenAheadElseTheSameInstantADayLater) {
    const LocalZone zone(k_berlin);
    const struct {
        const char* what;
        const char* now;
        DailyTime time;
        const char* next;
        seconds wait;
        const char* shown;
    } cases[] = {
        {"an hour ahead",
         "2025-03-07T00:00:00Z",
         {2, 0},
         "2025-03-07T01:00:00Z",
         3600s,
         "2025-03-07 02:00"},
        {"exactly at the time",
         "2025-03-07T01:00:00Z",
         {2, 0},
         "2025-03-08T01:00:00Z",
         86400s,
         "2025-03-08 02:00"},
        {"later that day: no run made up",
         "2025-03-07T05:00:00Z",
         {2, 0},
         "2025-03-08T01:00:00Z",
         72000s,
         "2025-03-08 02:00"},
        {"0.4 s before: never a wait of 0",
         "2025-03-07T00:59:59.6Z",
         {2, 0},
         "2025-03-07T01:00:00Z",
         1s,
         "2025-03-07 02:00"},
        // Rounded up, so the timer never fires before the target and a quick run is not
        // followed by a second one that finds the target still ahead.
        {"fractions rounded up",
         "2025-03-07T00:00:00.5Z",
         {2, 0},
         "2025-03-07T01:00:00Z",
         3600s,
         "2025-03-07 02:00"},
        {"the local date, not the UTC one",
         "2025-03-06T23:30:00Z",
         {0, 45},
         "2025-03-06T23:45:00Z",
         900s,
         "2025-03-07 00:45"},
        {"skipped by the clocks: read with the offset before",
         "2025-03-30T00:00:00Z",
         {2, 30},
         "2025-03-30T01:30:00Z",
         5400s,
         "2025-03-30 03:30"},
        {"shown twice: the first",
         "2025-10-26T00:00:00Z",
         {2, 30},
         "2025-10-26T00:30:00Z",
         1800s,
         "2025-10-26 02:30"},
        {"the day before the change: 24 hours on, which the clock shows an hour later",
         "2025-03-29T02:00:00Z",
         {2, 0},
         "2025-03-30T01:00:00Z",
         82800s,
         "2025-03-30 03:00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const NextDailyRun next = next_daily_run(c.time, utc(c.now));
        EXPECT_EQ(next.at, utc(c.next)) << config::format_timestamp(next.at);
        EXPECT_EQ(next.wait, c.wait);
        EXPECT_EQ(local_minute_text(next.at), c.shown);
    }
}

TEST(NextDailyRunTest, ZoneAheadOfUtc) {
    const LocalZone zone("JST-9");
    // 01:00 on the 8th in Tokyo, still the 7th in UTC.
    const NextDailyRun next = next_daily_run({2, 0}, utc("2025-03-07T16:00:00Z"));
    EXPECT_EQ(next.at, utc("2025-03-07T17:00:00Z"));
    EXPECT_EQ(next.wait, 3600s);
    EXPECT_EQ(local_minute_text(next.at), "2025-03-08 02:00");
}

class BackupSchedulerStartTest : public LoopTestBase {
  protected:
    LogFile m_log;
};

TEST_F(BackupSchedulerStartTest, StartLinesOfEachPlan) {
    const struct {
        config::BackupSchedule schedule;
        std::vector<std::string> lines;
    } cases[] = {
        {{false, 6, "full", "02:00"}, {"INFO Backup scheduler disabled"}},
        {{true, 0, "full", std::nullopt}, {"INFO Backup scheduler: no schedule configured"}},
        {{true, 6, "full", " 2:00"},
         {"ERROR Backup scheduler: invalid backup_time ' 2:00', expected HH:MM"}},
        {{true, 6, "PARTIAL", std::nullopt},
         {"INFO Backup scheduler started: every 6h, type=PARTIAL"}},
    };
    for (const auto& c : cases) {
        start_backup_scheduler(host(), c.schedule);
        EXPECT_EQ(m_log.new_loop_lines(), c.lines);
    }
}

TEST_F(BackupSchedulerStartTest, DailyModeSaysWhenTheNextRunIs) {
    const LocalZone zone("UTC0");
    start_backup_scheduler(host(), {true, 6, "Partial", "7:5"});
    const auto lines = m_log.new_loop_lines();
    ASSERT_EQ(lines.size(), 2U);
    EXPECT_EQ(lines[0], "INFO Backup scheduler started: daily at 07:05, type=Partial");
    const NextDailyRun next = next_daily_run({7, 5}, config::now_utc());
    // The wait may have lost a second since the scheduler computed it.
    EXPECT_TRUE(std::regex_match(
        lines[1], std::regex("INFO Backup scheduler: next backup at " + local_minute_text(next.at) +
                             R"( \(in ([0-9]|1[0-9]|2[0-3])h )"
                             R"(([0-9]|[1-5][0-9])m\))")))
        << lines[1];
}

}  // namespace
}  // namespace corlen::daemon
