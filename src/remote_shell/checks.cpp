#include "remote_shell/checks.hpp"

#include <cstddef>
#include <expected>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "infra/text.hpp"
#include "remote_shell/arguments.hpp"
#include "remote_shell/command_line.hpp"
#include "remote_shell/masking.hpp"
#include "remote_shell/shell.hpp"

namespace corlen::remote_shell {
namespace {

using error::AppError;
using error::Result;

AppError validation(std::string message) {
    return error::Validation{std::move(message)};
}

Result<void> check_blocked_patterns(std::string_view command) {
    const std::string lower = infra::to_lower(command);
    for (const std::string_view pattern : BLOCKED_SHELL_PATTERNS) {
        if (lower.find(infra::to_lower(pattern)) != std::string::npos) {
            return std::unexpected(validation(fmt::format(
                "Command contains blocked pattern '{}'. This operation is not allowed for safety.",
                pattern)));
        }
    }
    return {};
}

Result<std::vector<Segment>> read_command(std::string_view command) {
    auto segments = read_strictly(command);
    if (segments) {
        return std::move(*segments);
    }
    if (segments.error().construct.empty()) {
        return std::unexpected(validation("Command contains an unterminated quote."));
    }
    return std::unexpected(validation(
        fmt::format("Command contains '{}', which is not allowed. Only plain words, quotes, '|', "
                    "'||', '&&', ';' and '2>&1' can be used.",
                    segments.error().construct)));
}

Result<void> check_arguments(std::string_view command, const Segment& segment,
                             const CommandRule& rule, HiddenTexts hidden) {
    const auto refused = refused_argument(rule, segment);
    if (!refused) {
        return {};
    }
    // A refused word may be a password, as may anything else in the segment.
    std::string shown = refused->shown;
    const auto masked = secret_replacements(segment.words);
    const auto index = static_cast<std::size_t>(refused->word - segment.words.data());
    if (shown == refused->word->value && masked[index]) {
        shown = *masked[index];
    }
    return std::unexpected(validation(
        fmt::format("Command segment '{}' uses '{}', which is not allowed. Only read-only use of "
                    "the allowed commands is permitted.",
                    mask_secrets(segment.text(command), hidden), hide_texts(shown, hidden))));
}

Result<void> check_trimmed(std::string_view command, HiddenTexts hidden) {
    if (command.empty()) {
        return std::unexpected(validation("Command cannot be empty"));
    }
    if (auto blocked = check_blocked_patterns(command); !blocked) {
        return blocked;
    }
    auto segments = read_command(command);
    if (!segments) {
        return std::unexpected(std::move(segments.error()));
    }
    std::vector<const CommandRule*> rules;
    for (const Segment& segment : *segments) {
        const CommandRule* rule = find_command_rule(segment);
        if (rule == nullptr) {
            return std::unexpected(
                validation(fmt::format("Command segment '{}' is not in the allowed list. Run "
                                       "'get_allowed_shell_commands' to see allowed commands.",
                                       mask_secrets(segment.text(command), hidden))));
        }
        rules.push_back(rule);
    }
    for (std::size_t i = 0; i < segments->size(); ++i) {
        if (auto allowed = check_arguments(command, (*segments)[i], *rules[i], hidden); !allowed) {
            return allowed;
        }
    }
    return {};
}

}  // namespace

Result<std::string_view> checked_command(std::string_view command, HiddenTexts hidden) {
    // Before anything reads it whole: every later check, and the audit file, grow with it.
    if (command.size() > k_max_command_bytes) {
        return std::unexpected(
            validation(fmt::format("Command is {} bytes long; at most {} bytes are allowed.",
                                   command.size(), k_max_command_bytes)));
    }
    const std::string_view trimmed = infra::trim(command);
    if (auto checked = check_trimmed(trimmed, hidden); !checked) {
        // Whatever part of the command a message quotes, a hidden text stays hidden.
        const auto* refused = checked.error().get_if<error::Validation>();
        return std::unexpected(refused != nullptr ? validation(hide_texts(refused->message, hidden))
                                                  : checked.error());
    }
    return trimmed;
}

Result<void> validate_shell_command(std::string_view command, HiddenTexts hidden) {
    if (auto checked = checked_command(command, hidden); !checked) {
        return std::unexpected(std::move(checked.error()));
    }
    return {};
}

std::vector<std::string> allowed_shell_commands() {
    return {ALLOWED_SHELL_PREFIXES.begin(), ALLOWED_SHELL_PREFIXES.end()};
}

}  // namespace corlen::remote_shell
