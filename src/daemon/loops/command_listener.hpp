// The remote-command listener: the cloud side asks for a restart, a stop, a start, a backup or a
// restart of everything by adding a document with status "pending" to the hospital's "commands"
// collection; every 10 s the daemon fetches those documents, oldest first, runs each once and
// writes its outcome back into it ("executing", then "completed" or "failed", with
// "executed_at" and the result or error text).
//
// Thread safety: no shared state; each pass loads the configuration and builds its own client.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "config/time_stamp.hpp"
#include "daemon/loops/loop.hpp"
#include "daemon/loops/state_log.hpp"
#include "firestore/document.hpp"
#include "services/service_info.hpp"

namespace corlen::daemon {

inline constexpr std::chrono::seconds k_command_poll_period{10};
// A command older than this is not run: whoever asked for it has had no answer for too long.
inline constexpr std::chrono::seconds k_command_expiry{300};

// The outcome of one command: "completed" with `message` as its result, or "failed" with it as
// its error.
struct CommandOutcome {
    bool success = false;
    std::string message;
    bool operator==(const CommandOutcome&) const = default;
};

// Whether the command holding `fields` is too old to run at `now`: its "created_at" (the text of
// a string value, else of a timestamp value, read as RFC 3339) is missing, of another type,
// unreadable, or more than `k_command_expiry` before `now`. A creation time in the future is not
// expired.
[[nodiscard]] bool command_expired(const firestore::Fields& fields, config::UtcTime now);

// The text of the string value "service_name" of `params`; the failed outcome "Missing required
// param: service_name" when it is missing or of another type.
[[nodiscard]] std::expected<std::string, CommandOutcome> require_param(
    const firestore::Fields& params);

// The services of `services` that are running, in order.
[[nodiscard]] std::vector<services::ServiceInfo> restart_all_running_filter(
    std::vector<services::ServiceInfo> services);

// Runs the command of `type` (exact, case-sensitive) with `params` on a deployment in `mode`
// and gives its outcome: "restart_service", "stop_service" and "start_service" on the service
// named by "service_name", "trigger_backup" of the "backup_type" "partial" or else full,
// "restart_all" on every running service (by the name its mode controls it by); any other type
// fails with "Unknown command type: {}". Failures carry the error's display text.
[[nodiscard]] CommandOutcome run_command(std::string_view type, const firestore::Fields& params,
                                         config::DeploymentMode mode);

// What one pass did with one command document.
struct CommandReport {
    enum class Step {
        expired,     // marked "failed" as too old
        malformed,   // marked "failed" for want of a text "type"
        not_marked,  // the "executing" write failed: not run, still "pending"
        ran,         // marked "executing", run, then its outcome written
    };
    std::string id;
    Step step = Step::ran;
    std::optional<CommandOutcome> outcome;  // `ran` only
    bool final_written = false;             // the last status write went through
};

struct ListenerPass {
    enum class End {
        no_config,         // the configuration could not be read
        no_hospital_code,  // nothing to listen for yet
        no_cloud_key,      // no key file configured: nothing to listen with yet
        no_client,         // no document-database client (no or a broken key file)
        poll_failed,       // the token or the query failed
        polled,            // the pending commands were fetched and processed
    };
    End end = End::polled;
    std::vector<CommandReport> commands;  // in the order processed, oldest first
};

// What the listener says, once, while no cloud key is configured, and when one is.
inline constexpr std::string_view k_listener_no_key_text =
    "Command listener: no cloud key configured; remote commands are fetched once one is set";
inline constexpr std::string_view k_listener_key_text =
    "Command listener: cloud key configured; fetching remote commands";

// One pass: reads the configuration, queries the pending commands of its hospital ordered by
// "created_at", and processes them one at a time, each judged for expiry by `now` at its turn.
// A configuration without a cloud key (`gcs_credentials_path` absent or empty) ends the pass,
// said through `cloud_key` (`k_listener_no_key_text`, and `k_listener_key_text` once a key is
// configured). Never fails: each problem is logged (or not) as the protocol says and ends the
// pass or the command.
[[nodiscard]] ListenerPass command_listener_pass(StateLog& cloud_key,
                                                 const UtcClock& now = config::now_utc);

// Logs the start line and starts the listener on `host`; the first pass comes one `period`
// after now.
void start_command_listener(LoopHost& host, LoopClock::duration period = k_command_poll_period);

}  // namespace corlen::daemon
