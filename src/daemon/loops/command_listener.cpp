/*
 * Polls the hospital's pending command documents and carries each one through expiry check, type
 * check, "executing" mark, execution and final status write. `command_listener_pass` does the
 * polling and hands the documents one by one to `process_command`, which alone writes to them;
 * `run_command` and the functions under it only act on the machine and return a `CommandOutcome`.
 * Commands run in sequence on the pass's thread, so a long backup delays those behind it. The only
 * thing kept from one pass to the next is the `StateLog` about the cloud key.
 */
#include "daemon/loops/command_listener.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "backup/run.hpp"
#include "firestore/auth.hpp"
#include "firestore/convert.hpp"
#include "firestore/queries.hpp"
#include "infra/logging.hpp"
#include "services/control.hpp"
#include "services/listing.hpp"

namespace corlen::daemon {
namespace {

namespace log = infra::log;
using error::app_error_display;

constexpr std::string_view k_expired_text = "Command expired (older than 5 minutes)";
constexpr std::string_view k_malformed_text = "Malformed command: missing 'type' field";

CommandOutcome succeeded(std::string message) {
    return {true, std::move(message)};
}
CommandOutcome failed(std::string message) {
    return {false, std::move(message)};
}

// The three commands on one service: the operation, and the words of its two messages.
struct ServiceCommand {
    // Compared whole with the document's "type" by `run_command`; "done" and "verb" only fill the
    // success and failure messages.
    std::string_view type;
    error::Result<void> (*operation)(std::string_view);
    std::string_view done;  // "restarted"
    std::string_view verb;  // "restart"
};

// The lambdas capture nothing, so they convert to the plain function pointer of `operation`. A
// further command on a single service needs only a row here, as `run_command` searches this table
// first.
const ServiceCommand k_service_commands[] = {
    {"restart_service",
     [](std::string_view name) { return services::restart_service_by_name(name); }, "restarted",
     "restart"},
    {"stop_service", [](std::string_view name) { return services::stop_service_by_name(name); },
     "stopped", "stop"},
    {"start_service", [](std::string_view name) { return services::start_service_by_name(name); },
     "started", "start"},
};

// The name is checked before the operation is called, so a command without one touches no service
// and returns the outcome built by `require_param`.
CommandOutcome run_service_command(const ServiceCommand& command, const firestore::Fields& params) {
    const auto name = require_param(params);
    if (!name) {
        return name.error();
    }
    if (auto done = command.operation(*name); !done) {
        return failed(fmt::format("Failed to {} '{}': {}", command.verb, *name,
                                  app_error_display(done.error())));
    }
    return succeeded(fmt::format("Service '{}' {} successfully", *name, command.done));
}

// A "backup_type" that is missing or not a string falls back to "full" instead of failing the
// command. The backup runs to its end inside this call, so the document shows "executing" for as
// long as it takes.
CommandOutcome trigger_backup(const firestore::Fields& params) {
    const firestore::TypedValue* given = firestore::field(params, "backup_type");
    const std::string type =
        given != nullptr ? firestore::optional_string_value(*given).value_or("full") : "full";
    const auto result = backup::run_backup(config::backup_type_from_text(type));
    if (!result) {
        return failed(fmt::format("Backup failed: {}", app_error_display(result.error())));
    }
    return succeeded(fmt::format("Backup completed: id={}, size={}MB, duration={}s",
                                 result->backup_id, result->size_mb, result->duration_seconds));
}

// Restarts one service after another and goes on after a failure, so one service that will not
// restart does not keep the rest from being tried. The command counts as completed only if no
// restart failed.
CommandOutcome restart_all(config::DeploymentMode mode) {
    auto listed = services::list_services();
    if (!listed) {
        return failed(
            fmt::format("Failed to list services: {}", app_error_display(listed.error())));
    }
    const auto running = restart_all_running_filter(std::move(*listed));
    if (running.empty()) {
        return succeeded("No running services to restart");
    }
    std::size_t restarted = 0;
    std::vector<std::string> failures;
    for (const services::ServiceInfo& service : running) {
        // The service is controlled by the name its deployment mode calls for, while a failure is
        // reported under `service.name`.
        if (auto done = services::restart_service_by_name(services::control_name(service, mode));
            done) {
            ++restarted;
        } else {
            failures.push_back(
                fmt::format("{}: {}", service.name, app_error_display(done.error())));
        }
    }
    if (failures.empty()) {
        return succeeded(fmt::format("All {} services restarted successfully", restarted));
    }
    // With five running services of which two fail, this reads "3 succeeded, 2 failed: " and then
    // the two "name: error" texts joined by "; ".
    return failed(fmt::format("{} succeeded, {} failed: {}", restarted, failures.size(),
                              fmt::join(failures, "; ")));
}

CommandReport process_command(const firestore::FirestoreClient& client,
                              const config::CorlenConfig& config,
                              const firestore::FirestoreDocument& document, const UtcClock& now) {
    CommandReport report{.id = firestore::document_id(document)};
    const std::string& id = report.id;
    // Each status write of this function goes through here, with at most one of result and error
    // set; the "executing" mark sets neither.
    const auto write = [&](std::string_view status, const std::optional<std::string>& result,
                           const std::optional<std::string>& error) {
        return firestore::update_command_status(client, config.hospital_code, id, status, result,
                                                error);
    };
    // The clock is read at this command's turn, not when the documents were fetched: a command 4
    // minutes old at the poll that waits 2 minutes behind a backup is 6 minutes old here and is
    // not run.
    if (command_expired(document.fields, now())) {
        log::warn(k_loop_target, "Command listener: command {} expired, marking as failed", id);
        report.step = CommandReport::Step::expired;
        report.final_written =
            write("failed", std::nullopt, std::string(k_expired_text)).has_value();
        return report;
    }
    const firestore::TypedValue* type_value = firestore::field(document.fields, "type");
    const auto type =
        type_value != nullptr ? firestore::optional_string_value(*type_value) : std::nullopt;
    if (!type) {
        report.step = CommandReport::Step::malformed;
        report.final_written =
            write("failed", std::nullopt, std::string(k_malformed_text)).has_value();
        return report;
    }
    // Stands in when "params" is absent or not a map. It is static so that the pointer stays
    // valid, and the document's own map is used without a copy. With no parameters, a service
    // command then fails on its missing name and a backup is full.
    static const firestore::Fields k_no_params = firestore::Fields::object();
    const firestore::Fields* params = &k_no_params;
    if (const firestore::TypedValue* given = firestore::field(document.fields, "params")) {
        params = firestore::read_map_fields(*given).value_or(&k_no_params);
    }

    // Marking comes before running, and a failed mark stops the command. Were it run while still
    // "pending", a later poll would fetch the document again and run it a second time.
    if (auto marked = write("executing", std::nullopt, std::nullopt); !marked) {
        log::warn(k_loop_target, "Command listener: failed to mark {} as executing: {}", id,
                  app_error_display(marked.error()));
        report.step = CommandReport::Step::not_marked;
        return report;
    }
    log::info(k_loop_target, "Command listener: executing {} (type={})", id, *type);
    const CommandOutcome outcome = run_command(*type, *params, config.deployment_mode);
    report.outcome = outcome;
    const std::string_view status = outcome.success ? "completed" : "failed";
    const auto message = std::optional(outcome.message);
    // The message goes into the result or the error, never both. A failure of this write is only
    // logged and the command is not repeated, since its effect on the machine has already
    // happened.
    const auto written = write(status, outcome.success ? message : std::nullopt,
                               outcome.success ? std::nullopt : message);
    report.final_written = written.has_value();
    if (written) {
        log::info(k_loop_target, "Command listener: {} {} \u2014 {}", id, status, outcome.message);
    } else {
        log::warn(k_loop_target, "Command listener: failed to write result for {}: {}", id,
                  app_error_display(written.error()));
    }
    return report;
}

}  // namespace

// Whatever cannot be dated counts as expired, so a command of unknown age is never run. The string
// form is tried first and the timestamp form only when there is no string.
bool command_expired(const firestore::Fields& fields, config::UtcTime now) {
    const firestore::TypedValue* created = firestore::field(fields, "created_at");
    if (created == nullptr) {
        return true;
    }
    auto text = firestore::optional_string_value(*created);
    if (!text) {
        text = firestore::optional_timestamp_value(*created);
    }
    if (!text) {
        return true;
    }
    const auto at = config::parse_timestamp(*text);
    // The comparison is strict: at exactly 300 seconds the command still runs, at 301 it does not.
    // A creation time ahead of `now` gives a negative age, which is below the limit.
    return !at || now - *at > k_command_expiry;
}

std::expected<std::string, CommandOutcome> require_param(const firestore::Fields& params) {
    const firestore::TypedValue* value = firestore::field(params, "service_name");
    auto text = value != nullptr ? firestore::optional_string_value(*value) : std::nullopt;
    if (!text) {
        return std::unexpected(failed("Missing required param: service_name"));
    }
    return std::move(*text);
}

std::vector<services::ServiceInfo> restart_all_running_filter(
    std::vector<services::ServiceInfo> services) {
    // Taken by value and filtered in place, so the caller can move its list in and the order of
    // the remaining services is kept.
    std::erase_if(services, [](const services::ServiceInfo& service) {
        return service.status != services::ServiceStatus::running;
    });
    return services;
}

CommandOutcome run_command(std::string_view type, const firestore::Fields& params,
                           config::DeploymentMode mode) {
    for (const ServiceCommand& command : k_service_commands) {
        if (type == command.type) {
            return run_service_command(command, params);
        }
    }
    if (type == "trigger_backup") {
        return trigger_backup(params);
    }
    if (type == "restart_all") {
        return restart_all(mode);
    }
    return failed(fmt::format("Unknown command type: {}", type));
}

// The checks run from cheapest to dearest, and each early return leaves the documents as they are
// for a later pass to pick up. A missing hospital code ends the pass without a log line, as it
// would otherwise repeat at every poll.
ListenerPass command_listener_pass(StateLog& cloud_key, const UtcClock& now) {
    const auto config = config::load_config();
    if (!config) {
        log::warn(k_loop_target, "Command listener: failed to load config: {}",
                  app_error_display(config.error()));
        return {ListenerPass::End::no_config, {}};
    }
    if (config->hospital_code.empty()) {
        return {ListenerPass::End::no_hospital_code, {}};
    }
    if (config->gcs_credentials_path.value_or("").empty()) {
        cloud_key.say(std::string(k_listener_no_key_text));
        return {ListenerPass::End::no_cloud_key, {}};
    }
    // Comes before the client is built, so a key path that is set but unusable counts as
    // configured here and is reported by the warning below instead.
    cloud_key.end(k_listener_key_text);
    const auto client = firestore::make_firestore_client(*config);
    if (!client) {
        log::warn(k_loop_target, "Command listener: Firestore unavailable: {}",
                  app_error_display(client.error()));
        return {ListenerPass::End::no_client, {}};
    }
    const auto pending = firestore::query_pending_commands(*client, config->hospital_code);
    if (!pending) {
        log::warn(k_loop_target, "Command listener: poll failed: {}",
                  app_error_display(pending.error()));
        return {ListenerPass::End::poll_failed, {}};
    }
    ListenerPass pass;
    for (const firestore::FirestoreDocument& document : *pending) {
        pass.commands.push_back(process_command(*client, *config, document, now));
    }
    return pass;
}

void start_command_listener(LoopHost& host, LoopClock::duration period) {
    log::info(k_loop_target, "Command listener started: polling every {}s",
              period_text<std::chrono::seconds>(period));
    // The `StateLog` lives in the closure, which is why the lambda is mutable: created anew in
    // each pass, it would forget what it had said and repeat the line at every poll. Passes never
    // overlap, so it needs no lock. If the pass due at 10 s lasts 35 s, those due at 20, 30 and 40
    // s follow at once, one after another.
    host.start("Command listener", fixed_rate(period),
               [cloud_key = StateLog()]() mutable { (void)command_listener_pass(cloud_key); });
}

}  // namespace corlen::daemon
