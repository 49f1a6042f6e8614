#include "cli_runner/time_arg.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <optional>

#include <fmt/format.h>

#include "infra/text.hpp"

namespace corlen::cli_runner {
namespace {

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

std::optional<std::int64_t> whole_integer(std::string_view text) {
    std::string_view digits = text;
    if (digits.starts_with('+') || digits.starts_with('-')) {
        digits.remove_prefix(1);
    }
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), is_digit)) {
        return std::nullopt;
    }
    if (text.starts_with('+')) {
        text.remove_prefix(1);
    }
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

// "%Y-%m-%dT%H:%M:%S" as a UTC date-time.
std::optional<std::int64_t> utc_date_time(std::string_view text) {
    static constexpr std::string_view k_shape = "dddd-dd-ddTdd:dd:dd";
    if (text.size() != k_shape.size()) {
        return std::nullopt;
    }
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (k_shape[i] == 'd' ? !is_digit(text[i]) : text[i] != k_shape[i]) {
            return std::nullopt;
        }
    }
    const auto number = [&](std::size_t at, std::size_t length) {
        int value = 0;
        std::from_chars(text.data() + at, text.data() + at + length, value);
        return value;
    };
    using namespace std::chrono;
    const year_month_day date{year{number(0, 4)}, month{static_cast<unsigned>(number(5, 2))},
                              day{static_cast<unsigned>(number(8, 2))}};
    const int hour = number(11, 2);
    const int minute = number(14, 2);
    const int second = number(17, 2);
    if (!date.ok() || hour > 23 || minute > 59 || second > 59) {
        return std::nullopt;
    }
    const auto point = sys_days{date} + hours{hour} + minutes{minute} + seconds{second};
    return point.time_since_epoch().count();
}

// The UTF-8 character at `pos`, whole.
std::string_view character_at(std::string_view text, std::size_t pos) {
    const auto lead = static_cast<unsigned char>(text[pos]);
    std::size_t length = lead < 0x80    ? 1
                         : lead >= 0xF0 ? 4
                         : lead >= 0xE0 ? 3
                         : lead >= 0xC0 ? 2
                                        : 1;
    return text.substr(pos, std::min(length, text.size() - pos));
}

std::expected<std::int64_t, std::string> duration_seconds(std::string_view text) {
    if (text.empty()) {
        return std::unexpected(
            fmt::format("could not parse '{}' as timestamp, datetime, or duration", text));
    }
    std::int64_t total = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        if (!is_digit(text[pos])) {
            return std::unexpected(
                fmt::format("unexpected character '{}' in duration", character_at(text, pos)));
        }
        const std::size_t start = pos;
        while (pos < text.size() && is_digit(text[pos])) {
            ++pos;
        }
        const std::string_view digits = text.substr(start, pos - start);
        std::int64_t value = 0;
        const auto [end, error] =
            std::from_chars(digits.data(), digits.data() + digits.size(), value);
        if (error != std::errc()) {
            return std::unexpected(fmt::format("invalid number in duration: {}", digits));
        }
        if (pos == text.size()) {
            return std::unexpected(std::string("duration value missing unit (use h, m, d, s)"));
        }
        std::int64_t unit = 0;
        switch (text[pos]) {
            case 's':
                unit = 1;
                break;
            case 'm':
                unit = 60;
                break;
            case 'h':
                unit = 3600;
                break;
            case 'd':
                unit = 86400;
                break;
            default:
                return std::unexpected(fmt::format("unknown duration unit '{}' (use h, m, d, s)",
                                                   character_at(text, pos)));
        }
        ++pos;
        std::int64_t part = 0;
        if (__builtin_mul_overflow(value, unit, &part) ||
            __builtin_add_overflow(total, part, &total)) {
            return std::unexpected(fmt::format("invalid number in duration: {}", digits));
        }
    }
    return total;
}

}  // namespace

std::expected<std::int64_t, std::string> parse_time_arg(std::string_view text, std::int64_t now) {
    text = infra::trim(text);
    if (const auto timestamp = whole_integer(text)) {
        return *timestamp;
    }
    if (const auto date_time = utc_date_time(text)) {
        return *date_time;
    }
    auto back = duration_seconds(text);
    if (!back) {
        return std::unexpected(std::move(back.error()));
    }
    return now - *back;
}

std::expected<std::int64_t, std::string> parse_time_arg(std::string_view text) {
    const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    return parse_time_arg(text, now.time_since_epoch().count());
}

}  // namespace corlen::cli_runner
