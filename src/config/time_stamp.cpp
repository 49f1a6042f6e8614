#include "config/time_stamp.hpp"

#include <cctype>
#include <cstdint>
#include <ctime>
#include <optional>

#include <fmt/format.h>

#include "infra/time_format.hpp"

namespace corlen::config {
namespace {

using namespace std::chrono;

constexpr std::string_view k_invalid = "input contains invalid characters";
constexpr std::string_view k_too_short = "premature end of input";
constexpr std::string_view k_trailing = "trailing input";
constexpr std::string_view k_out_of_range = "input is out of range";
constexpr std::string_view k_impossible = "no possible date and time matching input";
constexpr std::int64_t k_nanos_per_second = 1'000'000'000;

// A small cursor over the text; every reader fails with one of the fixed reasons.
class Cursor {
  public:
    explicit Cursor(std::string_view text) : m_text(text) {}

    bool at_end() const { return m_pos >= m_text.size(); }
    char peek() const { return m_text[m_pos]; }
    void skip() { ++m_pos; }
    void skip_blanks() {
        while (!at_end() && std::isspace(static_cast<unsigned char>(peek()))) {
            ++m_pos;
        }
    }

    std::expected<int, std::string_view> digits(int count) {
        int value = 0;
        for (int i = 0; i < count; ++i) {
            if (at_end()) {
                return std::unexpected(k_too_short);
            }
            if (!std::isdigit(static_cast<unsigned char>(peek()))) {
                return std::unexpected(k_invalid);
            }
            value = value * 10 + (peek() - '0');
            ++m_pos;
        }
        return value;
    }

    std::expected<void, std::string_view> expect(char wanted) {
        if (at_end()) {
            return std::unexpected(k_too_short);
        }
        if (peek() != wanted) {
            return std::unexpected(k_invalid);
        }
        ++m_pos;
        return {};
    }

    bool take_word_ignoring_case(std::string_view word) {
        if (m_text.size() - m_pos < word.size()) {
            return false;
        }
        for (std::size_t i = 0; i < word.size(); ++i) {
            if (std::tolower(static_cast<unsigned char>(m_text[m_pos + i])) != word[i]) {
                return false;
            }
        }
        m_pos += word.size();
        return true;
    }

  private:
    std::string_view m_text;
    std::size_t m_pos = 0;
};

#define CORLEN_TAKE(var, expr)                                   \
    auto var##_read = (expr);                                    \
    if (!var##_read) {                                           \
        return std::unexpected(std::string(var##_read.error())); \
    }                                                            \
    const auto var = *var##_read

#define CORLEN_EXPECT(expr)                                       \
    if (auto expect_read = (expr); !expect_read) {                \
        return std::unexpected(std::string(expect_read.error())); \
    }

std::expected<seconds, std::string> parse_offset(Cursor& cursor) {
    if (cursor.at_end()) {
        return std::unexpected(std::string(k_too_short));
    }
    if (cursor.peek() == 'Z' || cursor.peek() == 'z') {
        cursor.skip();
        return seconds{0};
    }
    if (cursor.take_word_ignoring_case("utc")) {
        return seconds{0};
    }
    const char sign = cursor.peek();
    if (sign != '+' && sign != '-') {
        return std::unexpected(std::string(k_invalid));
    }
    cursor.skip();
    CORLEN_TAKE(hours, cursor.digits(2));
    if (!cursor.at_end() && cursor.peek() == ':') {
        cursor.skip();
    }
    CORLEN_TAKE(minutes, cursor.digits(2));
    if (hours > 23 || minutes > 59) {
        return std::unexpected(std::string(k_out_of_range));
    }
    const seconds offset = hours * 1h + minutes * 1min;
    return sign == '-' ? -offset : offset;
}

// `whole` plus `nanos` (0 to 999,999,999) as a count of nanoseconds; absent when the count does
// not fit, which is the case outside about 1677-09-21 to 2262-04-11.
std::optional<UtcTime> nanosecond_instant(sys_seconds whole, std::int64_t nanos) {
    std::int64_t count = whole.time_since_epoch().count();
    // Below zero a second is borrowed, so the earliest instant, whose whole seconds alone do not
    // fit in nanoseconds, still does.
    if (count < 0 && nanos > 0) {
        ++count;
        nanos -= k_nanos_per_second;
    }
    std::int64_t ticks = 0;
    if (__builtin_mul_overflow(count, k_nanos_per_second, &ticks) ||
        __builtin_add_overflow(ticks, nanos, &ticks)) {
        return std::nullopt;
    }
    return UtcTime{nanoseconds{ticks}};
}

}  // namespace

UtcTime now_utc() {
    return time_point_cast<nanoseconds>(system_clock::now());
}

std::string format_timestamp(UtcTime time) {
    return infra::format_rfc3339_utc(time, infra::k_shortest_fraction);
}

std::string format_local_timestamp(UtcTime time) {
    const std::time_t whole = system_clock::to_time_t(floor<seconds>(time));
    std::tm local{};
    const long offset = localtime_r(&whole, &local) != nullptr ? local.tm_gmtoff : 0;
    std::string text = format_timestamp(time + seconds(offset));
    text.pop_back();  // the "Z" of UTC
    const long minutes_east = (offset < 0 ? -offset : offset) / 60;
    return text + fmt::format("{}{:02}:{:02}", offset < 0 ? '-' : '+', minutes_east / 60,
                              minutes_east % 60);
}

std::expected<UtcTime, std::string> parse_timestamp(std::string_view text) {
    Cursor cursor(text);
    cursor.skip_blanks();
    CORLEN_TAKE(year_value, cursor.digits(4));
    CORLEN_EXPECT(cursor.expect('-'));
    CORLEN_TAKE(month_value, cursor.digits(2));
    CORLEN_EXPECT(cursor.expect('-'));
    CORLEN_TAKE(day_value, cursor.digits(2));
    if (cursor.at_end()) {
        return std::unexpected(std::string(k_too_short));
    }
    const char separator = cursor.peek();
    if (separator != 'T' && separator != 't' && separator != ' ') {
        return std::unexpected(std::string(k_invalid));
    }
    cursor.skip();
    CORLEN_TAKE(hour_value, cursor.digits(2));
    CORLEN_EXPECT(cursor.expect(':'));
    CORLEN_TAKE(minute_value, cursor.digits(2));
    CORLEN_EXPECT(cursor.expect(':'));
    CORLEN_TAKE(second_value, cursor.digits(2));
    std::int64_t nanos = 0;
    if (!cursor.at_end() && cursor.peek() == '.') {
        cursor.skip();
        int count = 0;
        while (!cursor.at_end() && std::isdigit(static_cast<unsigned char>(cursor.peek()))) {
            if (count < 9) {
                nanos = nanos * 10 + (cursor.peek() - '0');
            }
            ++count;
            cursor.skip();
        }
        if (count == 0) {
            return std::unexpected(std::string(cursor.at_end() ? k_too_short : k_invalid));
        }
        for (int i = count; i < 9; ++i) {
            nanos *= 10;
        }
    }
    cursor.skip_blanks();
    CORLEN_TAKE(offset, parse_offset(cursor));
    cursor.skip_blanks();
    if (!cursor.at_end()) {
        return std::unexpected(std::string(k_trailing));
    }
    if (month_value < 1 || month_value > 12 || day_value < 1 || day_value > 31 || hour_value > 23 ||
        minute_value > 59 || second_value > 59) {
        return std::unexpected(std::string(k_out_of_range));
    }
    const year_month_day date{year{year_value}, month{unsigned(month_value)},
                              day{unsigned(day_value)}};
    if (!date.ok()) {
        return std::unexpected(std::string(k_impossible));
    }
    const sys_seconds whole =
        sys_days{date} + hours{hour_value} + minutes{minute_value} + seconds{second_value} - offset;
    const auto instant = nanosecond_instant(whole, nanos);
    if (!instant) {
        return std::unexpected(std::string(k_out_of_range));
    }
    return *instant;
}

std::string format_local_minute(local_seconds time) {
    const auto day = floor<days>(time);
    const year_month_day date{day};
    const hh_mm_ss<seconds> clock{time - day};
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}", int(date.year()), unsigned(date.month()),
                       unsigned(date.day()), clock.hours().count(), clock.minutes().count());
}

}  // namespace corlen::config
