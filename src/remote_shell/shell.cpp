#include "remote_shell/shell.hpp"

#include <algorithm>
#include <expected>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "config/config.hpp"
#include "config/history_file.hpp"
#include "config/paths.hpp"
#include "config/state_files.hpp"
#include "config/time_stamp.hpp"
#include "infra/file_lock.hpp"
#include "infra/files.hpp"
#include "infra/logging.hpp"
#include "infra/process.hpp"
#include "infra/text.hpp"
#include "remote_shell/checks.hpp"
#include "remote_shell/masking.hpp"

namespace corlen::remote_shell {
namespace {

using error::Result;

constexpr std::string_view k_target = "tavo_corlen::remote_shell";
// Another writer holds it only for one read and one rewrite of a file of at most 500 entries.
constexpr std::chrono::seconds k_audit_lock_patience{10};
// Kept past the output limit so the cut can be moved back to a character boundary; one UTF-8
// sequence is at most four bytes.
constexpr std::size_t k_cut_room = 4;

std::string seconds_text(std::chrono::milliseconds duration) {
    return fmt::format("{}", static_cast<double>(duration.count()) / 1000.0);
}

// The bytes the runner keeps of each stream for `limit`: a little more, so `capped_output` sees
// whether the cut falls inside a character.
std::size_t kept_bytes(std::size_t limit) {
    return limit > std::numeric_limits<std::size_t>::max() - k_cut_room ? limit
                                                                        : limit + k_cut_room;
}

// The shortest start of a hidden text at the end of a cut stream that is masked: shorter ones
// are too common in any output to mean the text.
constexpr std::size_t k_shortest_cut_secret = 4;

// What a run may show of `bytes`: no container environment values, no hidden text.
std::string shown_output(std::string_view bytes, HiddenTexts hidden) {
    return hide_texts(mask_output_secrets(infra::decode_utf8_lossy(bytes)), hidden);
}

// `text`, the start of a stream that was cut, with the start of a hidden text that the cut fell
// inside masked as well.
std::string without_cut_secret(std::string text, HiddenTexts hidden) {
    for (const std::string& secret : hidden) {
        if (secret.empty()) {
            continue;
        }
        for (std::size_t length = std::min(secret.size() - 1, text.size());
             length >= k_shortest_cut_secret && length < secret.size(); --length) {
            if (text.ends_with(std::string_view(secret).substr(0, length))) {
                text.replace(text.size() - length, length, "***");
                break;
            }
        }
    }
    return text;
}

// At most `limit` bytes of `kept` (the start of a stream of `total` bytes), never ending inside
// a UTF-8 sequence, then the marker.
std::string capped_output(std::string_view kept, std::size_t total, std::size_t limit,
                          HiddenTexts hidden) {
    if (total <= limit) {
        return shown_output(kept, hidden);
    }
    std::size_t cut = limit;
    const auto continuation = [&](std::size_t pos) {
        return (static_cast<unsigned char>(kept[pos]) & 0xC0) == 0x80;
    };
    while (cut > 0 && limit - cut < 3 && continuation(cut)) {
        --cut;
    }
    if (continuation(cut)) {
        cut = limit;  // not UTF-8 here anyway
    }
    return fmt::format("{}\n[output truncated: {} of {} bytes shown]",
                       without_cut_secret(shown_output(kept.substr(0, cut), hidden), hidden), cut,
                       total);
}

// `note` on a line of its own after what the command wrote.
std::string with_note(std::string text, std::string_view note) {
    if (!text.empty() && !text.ends_with('\n')) {
        text += '\n';
    }
    return text + std::string(note);
}

void audit(const std::string& command, std::int32_t exit_code, std::uint64_t duration_ms) {
    const config::ShellAuditEntry entry{.command = command,
                                        .exit_code = exit_code,
                                        .duration_ms = duration_ms,
                                        .timestamp = config::now_utc(),
                                        .success = exit_code == 0};
    if (auto appended = append_audit_entry(entry); !appended) {
        infra::log::warn(k_target, "Failed to record shell command in the audit log: {}",
                         appended.error());
    }
}

// The daemon's API key, when one is configured: a command may carry it to the daemon's own port,
// and neither the log nor the audit file may keep it.
Result<std::vector<std::string>> configured_key() {
    const auto config = config::load_config();
    if (!config) {
        return std::unexpected(config.error());
    }
    std::vector<std::string> hidden;
    if (config->daemon && !config->daemon->api_key.empty()) {
        hidden.push_back(config->daemon->api_key);
    }
    return hidden;
}

}  // namespace

nlohmann::ordered_json to_json(const ShellResult& result) {
    nlohmann::ordered_json json;
    json["command"] = result.command;
    json["stdout"] = result.stdout;
    json["stderr"] = result.stderr;
    json["exit_code"] = result.exit_code;
    json["duration_ms"] = result.duration_ms;
    return json;
}

Result<ShellResult> run_shell_command(std::string_view command, const RunLimits& limits) {
    const auto hidden = configured_key();
    if (!hidden) {
        return std::unexpected(hidden.error());
    }
    const auto checked = checked_command(command, *hidden);
    if (!checked) {
        return std::unexpected(checked.error());
    }
    const std::string_view trimmed = *checked;
    const std::string shown = mask_secrets(trimmed, *hidden);
    const auto started = std::chrono::steady_clock::now();
    infra::log::info(k_target, "Executing shell command: {}", shown);
    auto ran =
        infra::run_process(infra::Command{.argv = {"sh", "-c", std::string(trimmed)},
                                          .max_output_bytes = kept_bytes(limits.output_limit),
                                          .on_timeout = infra::OnTimeout::keep_output},
                           limits.time_limit);
    const auto duration_ms =
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                       std::chrono::steady_clock::now() - started)
                                       .count());
    if (!ran) {
        audit(shown, -1, duration_ms);
        return std::unexpected(error::Internal{
            fmt::format("Failed to execute command: {}", error::reason_text(ran.error()))});
    }
    audit(shown, ran->exit_code, duration_ms);
    ShellResult result{
        .command = shown,
        .stdout = capped_output(ran->out, ran->out_total, limits.output_limit, *hidden),
        .stderr = capped_output(ran->err, ran->err_total, limits.output_limit, *hidden),
        .exit_code = ran->exit_code,
        .duration_ms = duration_ms};
    if (ran->timed_out) {
        result.stderr = with_note(std::move(result.stderr),
                                  fmt::format("Command timed out after {} s and was stopped.",
                                              seconds_text(limits.time_limit)));
    }
    return result;
}

std::filesystem::path shell_audit_path() {
    return config::config_dir() / config::k_shell_audit_file;
}

Result<config::AuditLog> load_audit_log() {
    return config::load_history_file<config::AuditLog>(shell_audit_path(), config::parse_audit_log,
                                                       "Failed to parse shell audit log: ");
}

Result<void> append_audit_entry(const config::ShellAuditEntry& entry) {
    const std::filesystem::path path = shell_audit_path();
    [[maybe_unused]] const auto made = infra::make_directories(path.parent_path());
    // A lock file of its own: the audit file itself is replaced by rename at every append.
    const auto lock = infra::FileLock::acquire(std::filesystem::path(path).concat(".lock"),
                                               k_audit_lock_patience);
    if (!lock) {
        return std::unexpected(lock.error());
    }
    auto log = load_audit_log();
    if (!log) {
        return std::unexpected(std::move(log.error()));
    }
    log->entries.push_back(entry);
    if (log->entries.size() > k_audit_log_capacity) {
        const auto excess = static_cast<std::ptrdiff_t>(log->entries.size() - k_audit_log_capacity);
        log->entries.erase(log->entries.begin(), log->entries.begin() + excess);
    }
    return config::save_history_file(
        shell_audit_path(), config::audit_log_to_toml(*log),
        "Failed to serialize shell audit log: ", infra::FileAccess::private_);
}

Result<std::vector<config::ShellAuditEntry>> list_audit_entries() {
    auto log = load_audit_log();
    if (!log) {
        return std::unexpected(std::move(log.error()));
    }
    std::vector<config::ShellAuditEntry> entries = std::move(log->entries);
    std::ranges::stable_sort(entries, std::ranges::greater{}, &config::ShellAuditEntry::timestamp);
    return entries;
}

}  // namespace corlen::remote_shell
