#include "config/rules.hpp"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "config/records.hpp"
#include "infra/address.hpp"
#include "infra/text.hpp"

namespace corlen::config {
namespace {

error::AppError invalid(std::string message) {
    return error::Validation{std::move(message)};
}

constexpr std::size_t k_hospital_code_max_characters = 64;

std::string hospital_code_fault(std::string_view code, std::string_view rule) {
    return fmt::format("Hospital code {:?} cannot be used: {}", code, rule);
}

constexpr std::string_view k_plain_name_rule =
    "it must not start with \".\", be of the form __name__, or hold \"/\", \"\\\" or a control "
    "character";

// C0, DEL and C1 (NEL among them).
bool is_control(char32_t c) {
    return c < 0x20 || (c >= 0x7f && c <= 0x9f);
}

// What a reader may take as a line's end beyond the controls (U+2028, U+2029), and what shows
// nothing or reorders what follows: the format characters (bidirectional controls, zero-width
// characters, the byte order mark, the soft hyphen, the tag characters), variation selectors, the
// combining grapheme joiner, the Hangul fillers and noncharacters.
bool breaks_or_hides(char32_t c) {
    constexpr std::pair<char32_t, char32_t> k_ranges[] = {
        {0x00AD, 0x00AD},   {0x034F, 0x034F},   {0x0600, 0x0605},   {0x061C, 0x061C},
        {0x06DD, 0x06DD},   {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},
        {0x115F, 0x1160},   {0x180B, 0x180F},   {0x200B, 0x200F},   {0x2028, 0x202E},
        {0x2060, 0x206F},   {0x3164, 0x3164},   {0xFDD0, 0xFDEF},   {0xFE00, 0xFE0F},
        {0xFEFF, 0xFEFF},   {0xFFA0, 0xFFA0},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD},
        {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A},
        {0xE0000, 0xE0FFF},
    };
    return (c & 0xFFFE) == 0xFFFE || std::ranges::any_of(k_ranges, [c](const auto& range) {
               return c >= range.first && c <= range.second;
           });
}

// Unicode white space, which readers trim and a person cannot see at a name's ends.
bool is_white_space(char32_t c) {
    return c == ' ' || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// Why `code` cannot be used, or none.
std::optional<std::string> hospital_code_refusal(std::string_view code) {
    // The document database keeps ids of the form __name__ for itself.
    const bool reserved = code.size() >= 4 && code.starts_with("__") && code.ends_with("__");
    if (code.starts_with('.') || reserved || code.find_first_of("/\\") != std::string_view::npos) {
        return std::string(k_plain_name_rule);
    }
    std::vector<char32_t> characters;
    for (std::size_t at = 0; at < code.size();) {
        const auto c = infra::next_code_point(code, at);
        if (!c) {
            return "it must be UTF-8 text";
        }
        characters.push_back(*c);
    }
    if (std::ranges::any_of(characters, is_control)) {
        return std::string(k_plain_name_rule);
    }
    if (std::ranges::any_of(characters, breaks_or_hides)) {
        return "it must not hold a character that breaks a line or hides text";
    }
    if (!characters.empty() &&
        (is_white_space(characters.front()) || is_white_space(characters.back()))) {
        return "it must not start or end with a blank";
    }
    if (characters.size() > k_hospital_code_max_characters) {
        return fmt::format("it must be at most {} characters long", k_hospital_code_max_characters);
    }
    return std::nullopt;
}

error::Result<void> check_schedule(const BackupSchedule& schedule) {
    if (schedule.backup_type != backup_type_text(BackupType::full) &&
        schedule.backup_type != backup_type_text(BackupType::partial)) {
        return std::unexpected(
            invalid(fmt::format("Backup type must be \"full\" or \"partial\", not {:?}",
                                infra::shorten_middle(schedule.backup_type, 64))));
    }
    if (schedule.backup_time && !parse_backup_time(*schedule.backup_time)) {
        return std::unexpected(invalid(fmt::format(
            "Backup time must be HH:MM (00:00 to 23:59), not {:?}", *schedule.backup_time)));
    }
    if (schedule.enabled && !schedule.backup_time && schedule.interval_hours == 0) {
        return std::unexpected(invalid(
            "Scheduled backups need a backup time or a fallback interval of at least 1 hour"));
    }
    return {};
}

}  // namespace

error::Result<void> check_hospital_code(std::string_view code) {
    if (const auto refusal = hospital_code_refusal(code)) {
        return std::unexpected(invalid(hospital_code_fault(code, *refusal)));
    }
    return {};
}

error::Result<void> require_hospital_code(std::string_view code) {
    if (code.empty()) {
        return std::unexpected(
            error::InvalidConfig{"Hospital code is not set. Configure it in Settings."});
    }
    if (const auto refusal = hospital_code_refusal(code)) {
        return std::unexpected(error::InvalidConfig{hospital_code_fault(code, *refusal)});
    }
    return {};
}

error::AppError server_ip_error(std::string_view text) {
    return invalid(fmt::format(
        "Server IP must be an IPv4 or IPv6 address such as 192.168.1.20, not {:?}", text));
}

error::Result<void> check_server_ip(std::string_view text) {
    if (text.empty() || infra::parse_ip_literal(text)) {
        return {};
    }
    return std::unexpected(server_ip_error(text));
}

error::Result<void> check_hospital_code_kept(const std::optional<CorlenConfig>& stored,
                                             const CorlenConfig& next) {
    if (stored && !stored->hospital_code.empty() && stored->hospital_code != next.hospital_code) {
        return std::unexpected(invalid(fmt::format(
            "Hospital code is already set to {:?} and cannot be changed", stored->hospital_code)));
    }
    return {};
}

error::Result<void> check_daemon_port(std::uint16_t port) {
    if (port == 0) {
        return std::unexpected(invalid("API port must be between 1 and 65535"));
    }
    return {};
}

error::Result<void> check_new_values(const std::optional<CorlenConfig>& stored,
                                     const CorlenConfig& next) {
    const auto changed = [&](auto member) { return !stored || (*stored).*member != next.*member; };
    if (changed(&CorlenConfig::hospital_code)) {
        if (auto checked = check_hospital_code(next.hospital_code); !checked) {
            return checked;
        }
    }
    if (changed(&CorlenConfig::server_ip)) {
        if (auto checked = check_server_ip(next.server_ip); !checked) {
            return checked;
        }
    }
    if (changed(&CorlenConfig::mysql_port) && next.mysql_port == 0) {
        return std::unexpected(invalid("MySQL port must be between 1 and 65535"));
    }
    const DaemonConfig daemon = next.daemon.value_or(default_daemon_config());
    const std::optional<DaemonConfig> before =
        stored ? std::optional(stored->daemon.value_or(default_daemon_config())) : std::nullopt;
    if (!before || before->port != daemon.port) {
        if (auto checked = check_daemon_port(daemon.port); !checked) {
            return checked;
        }
    }
    if (!before || before->backup_schedule != daemon.backup_schedule) {
        return check_schedule(daemon.backup_schedule);
    }
    return {};
}

}  // namespace corlen::config
