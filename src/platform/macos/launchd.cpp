/*
 * Manages a launchd daemon by writing one property list and running `launchctl` as a child
 * process. Installation puts the program's files in place first, then the list that names them,
 * and loads it last; removal unloads first and deletes the program last. Nothing is remembered
 * between calls: the list's presence on disk tells whether the service is installed, and
 * launchctl's answer whether it runs. The process id comes out of that answer through two small
 * parsers, one for a tab-separated row and one for a nested dictionary.
 */
#include "platform/macos/launchd.hpp"

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "config/paths.hpp"
#include "infra/files.hpp"
#include "infra/process.hpp"
#include "infra/text.hpp"
#include "platform/support.hpp"

namespace corlen::platform::macos {
namespace {

namespace fs = std::filesystem;

// Works in one pass over the input, so the ampersands it writes are not escaped again: `a&<`
// becomes `a&amp;&lt;`. Bytes beyond ASCII are copied as they are, so the caller decodes text of
// unknown encoding first, as `launchd_plist` does with the program's path.
std::string xml_escaped(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&apos;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// An error here means that launchctl did not run to its end; a run that ended unsuccessfully is
// still a value. Callers therefore test twice, first the result and then `success()`, and word the
// two failures from different sources.
error::Result<infra::ProcessOutput> run_launchctl(std::vector<std::string> arguments) {
    return run_program("launchctl", std::move(arguments), k_launchctl_timeout);
}

std::optional<std::uint32_t> parse_pid(std::string_view text) {
    return parse_u32(text);
}

// The top-level `"PID" = 123;` entry of the dictionary that `launchctl list <label>` prints.
// Nested dictionaries and arrays open at a line's end and close at the next line's start.
std::optional<std::uint32_t> dictionary_pid(const std::vector<std::string_view>& lines) {
    constexpr std::string_view k_key = "\"PID\"";
    // Counts the brackets open before the current line: 0 outside, 1 among the outermost
    // dictionary's own entries, 2 and more in nested ones.
    int depth = 0;
    for (const std::string_view raw : lines) {
        const std::string_view line = infra::trim(raw);
        // Closing is counted before the test for the key and opening after it. With `{`, `"X" =
        // {`, `"PID" = 7;`, `};`, `"PID" = 123;` the depth at the two PID lines is 2 and 1, so 7
        // is passed over and 123 is taken.
        if (line.starts_with('}') || line.starts_with(')')) {
            --depth;
        }
        if (depth == 1 && line.starts_with(k_key) && line.ends_with(';')) {
            std::string_view rest = infra::trim(line.substr(k_key.size()));
            if (rest.starts_with('=')) {
                // For `"PID" = 123;` the rest is `= 123;`, six characters, of which the four after
                // the equals sign are kept and trimmed to `123`. The length cannot wrap below
                // zero: the rest begins with `=` and ends with `;`, so it has at least two
                // characters.
                rest = infra::trim(rest.substr(1, rest.size() - 2));
                return parse_pid(rest);
            }
        }
        if (line.ends_with('{') || line.ends_with('(')) {
            ++depth;
        }
    }
    return std::nullopt;
}

// The process id in `launchctl list`'s answer: the first field of a tab-separated row
// ("123\t0\tcom.tavo.corlen"), or the dictionary entry that launchctl prints for one label.
std::optional<std::uint32_t> listed_pid(std::string_view answer) {
    const std::vector<std::string_view> lines = infra::split_lines(answer);
    // Guards `front()` below, which must not be called on an empty list.
    if (lines.empty()) {
        return std::nullopt;
    }
    // Without a tab `find` gives npos and `substr` takes the whole line. A dictionary's opening
    // `{` is no number, so that answer falls through to `dictionary_pid`; a row whose first field
    // is `-` ends there too, without a process id.
    if (auto pid = parse_pid(infra::trim(lines.front().substr(0, lines.front().find('\t'))))) {
        return pid;
    }
    return dictionary_pid(lines);
}

// `verb` goes to launchctl and into the failure texts, `done` into the success text alone: "stop"
// and "stopped" give "com.tavo.corlen stopped.". Success means that launchctl accepted the
// request; the daemon's state is not asked for afterwards.
LaunchdResult<std::string> start_or_stop(std::string_view verb, std::string_view done) {
    const auto output = run_launchctl({std::string(verb), std::string(k_label)});
    if (!output) {
        return std::unexpected(
            fmt::format("launchctl {} failed: {}", verb, system_error_text(output.error())));
    }
    if (!output->success()) {
        return std::unexpected(fmt::format("launchctl {} failed: {}", verb, output->error_text()));
    }
    return fmt::format("{} {}.", k_label, done);
}

}  // namespace

std::string launchd_plist(std::string_view executable_path) {
    // Decoding has to come before escaping, since `xml_escaped` passes odd bytes on and the list
    // declares itself as UTF-8.
    const std::string program = infra::decode_utf8_lossy(executable_path);
    const std::string log_dir = xml_escaped(k_log_dir);
    // The arguments fill the placeholders by position, the log directory twice, so a new key with
    // a value needs its argument at the same place. Program and "daemon" are separate array
    // entries, which lets the path contain spaces without quoting. RunAtLoad starts the daemon as
    // soon as the list is loaded, and KeepAlive starts it again when it ends.
    return fmt::format(
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
        "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
        "<plist version=\"1.0\">\n"
        "<dict>\n"
        "    <key>Label</key>\n"
        "    <string>{}</string>\n"
        "    <key>ProgramArguments</key>\n"
        "    <array>\n"
        "        <string>{}</string>\n"
        "        <string>daemon</string>\n"
        "    </array>\n"
        "    <key>RunAtLoad</key>\n"
        "    <true/>\n"
        "    <key>KeepAlive</key>\n"
        "    <true/>\n"
        "    <key>StandardOutPath</key>\n"
        "    <string>{}/tavo-corlen.log</string>\n"
        "    <key>StandardErrorPath</key>\n"
        "    <string>{}/tavo-corlen.err</string>\n"
        "    <key>WorkingDirectory</key>\n"
        "    <string>{}</string>\n"
        "</dict>\n"
        "</plist>",
        xml_escaped(k_label), xml_escaped(program), log_dir, log_dir,
        xml_escaped(config::config_dir().string()));
}

LaunchdResult<std::string> launchd_install() {
    // Comes first because loading the list starts the program it names at once; the copy and the
    // log directory must be there by then.
    if (auto prepared = install_service_files(); !prepared) {
        return std::unexpected(prepared.error());
    }
    const fs::path plist(k_plist_path);
    if (auto written = infra::write_file_atomic(plist, launchd_plist(k_service_executable));
        !written) {
        return std::unexpected(fmt::format("Failed to write plist (run as root?): {}",
                                           system_error_text(written.error())));
    }
    // launchd refuses a property list that others may write; the file-mode mask alone could
    // only narrow 0644, so pin it for readers too.
    std::error_code error;
    fs::permissions(plist, fs::perms(0644), fs::perm_options::replace, error);
    if (error) {
        return std::unexpected(
            fmt::format("Failed to write plist (run as root?): {}", error.message()));
    }
    const auto output = run_launchctl({"load", std::string(k_plist_path)});
    if (!output) {
        return std::unexpected(
            fmt::format("launchctl load failed: {}", system_error_text(output.error())));
    }
    // A repeated installation meets a daemon that launchd already knows, which is the wanted state
    // and counts as success. The process then running is still the earlier one, which is why
    // `launchd_refresh` adds a restart.
    if (!output->success() && output->error_output().find("already loaded") == std::string::npos) {
        return std::unexpected(fmt::format("launchctl load failed: {}", output->error_text()));
    }
    return fmt::format("Launch daemon installed at {} and loaded.", k_plist_path);
}

LaunchdResult<ServiceRefresh> launchd_refresh() {
    std::error_code ignored;
    // With an error code `exists` does not throw, and a path that cannot be looked at counts as
    // absent. This test keeps a refresh from installing a service nobody asked for.
    if (!fs::exists(fs::path(k_plist_path), ignored)) {
        return ServiceRefresh::not_installed;
    }
    if (auto installed = launchd_install(); !installed) {
        return std::unexpected(installed.error());
    }
    if (auto restarted = launchd_restart(); !restarted) {
        return std::unexpected(restarted.error());
    }
    return ServiceRefresh::restarted;
}

LaunchdResult<std::string> launchd_uninstall() {
    // The unload must see the file, and a daemon that is not loaded is no reason to keep it.
    [[maybe_unused]] const auto ignored = run_launchctl({"unload", std::string(k_plist_path)});
    std::error_code error;
    // Removing a file that is not there sets no error, so uninstalling twice succeeds.
    fs::remove(fs::path(k_plist_path), error);
    if (error) {
        return std::unexpected(fmt::format("Failed to remove plist: {}", error.message()));
    }
    // Done after the list is gone: if the list cannot be removed, the function has already
    // returned and the list still names an existing program.
    if (auto removed = remove_service_executable(); !removed) {
        return std::unexpected(fmt::format("Failed to remove executable {}: {}",
                                           k_service_executable, removed.error().message()));
    }
    return std::string("Launch daemon uninstalled.");
}

LaunchdResult<std::string> launchd_start() {
    return start_or_stop("start", "started");
}

LaunchdResult<std::string> launchd_stop() {
    return start_or_stop("stop", "stopped");
}

// `kickstart` wants the label with its domain, here `system/com.tavo.corlen`, where `start`,
// `stop` and `list` are given the bare label.
LaunchdResult<std::string> launchd_restart() {
    // -k: a running daemon is killed first, so the one that starts runs the program on disk.
    const auto output = run_launchctl({"kickstart", "-k", fmt::format("system/{}", k_label)});
    if (!output) {
        return std::unexpected(
            fmt::format("launchctl kickstart failed: {}", system_error_text(output.error())));
    }
    if (!output->success()) {
        return std::unexpected(fmt::format("launchctl kickstart failed: {}", output->error_text()));
    }
    return fmt::format("{} restarted.", k_label);
}

LaunchdResult<SystemServiceStatus> launchd_status() {
    std::error_code ignored;
    if (!fs::exists(fs::path(k_plist_path), ignored)) {
        return SystemServiceStatus{.detail = "Service not installed."};
    }
    const auto output = run_launchctl({"list", std::string(k_label)});
    if (!output) {
        return std::unexpected(
            fmt::format("launchctl list failed: {}", system_error_text(output.error())));
    }
    // launchctl ran but does not answer for this label, which is a state to report and not a
    // failure of the query.
    if (!output->success()) {
        return SystemServiceStatus{.installed = true, .detail = "Installed but not loaded."};
    }
    const std::string answer = infra::decode_utf8_lossy(output->out);
    // A loaded daemon without a process has no PID to find, so it is reported as enabled but not
    // running.
    const std::optional<std::uint32_t> pid = listed_pid(answer);
    return SystemServiceStatus{.installed = true,
                               .running = pid.has_value(),
                               .enabled = true,
                               .pid = pid,
                               .detail = std::string(infra::trim(answer))};
}

}  // namespace corlen::platform::macos
