#include "daemon/daemon.hpp"

#include <condition_variable>
#include <csignal>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <asio/signal_set.hpp>
#include <fmt/format.h>

#include "backup/recovery.hpp"
#include "backup/restore.hpp"
#include "daemon/http/router.hpp"
#include "daemon/loops/backup_scheduler.hpp"
#include "daemon/loops/binlog_loop.hpp"
#include "daemon/loops/command_listener.hpp"
#include "daemon/loops/message_poller.hpp"
#include "daemon/loops/status_reporter.hpp"
#include "daemon/loops/watchdog.hpp"
#include "daemon/routes/routes.hpp"
#include "daemon/start_config.hpp"
#include "infra/blocking_pool.hpp"
#include "infra/logging.hpp"
#include "infra/open_files.hpp"

namespace corlen::daemon {
namespace {

namespace log = infra::log;

constexpr std::string_view k_target = "tavo_corlen::daemon";
// Requests whose work blocks run on threads of their own, so a handler that waits never holds up
// the others; past these, the pool answers 503 rather than piling up threads or waiting clients.
constexpr std::size_t k_request_threads = 128;
constexpr std::size_t k_queued_requests = 256;
constexpr auto k_request_thread_idle = std::chrono::seconds(10);

// Set once by a signal or by a server failure; `run_daemon` waits for it.
class StopRequest {
  public:
    void request(std::optional<std::string> failure = std::nullopt) {
        const std::lock_guard lock(m_mutex);
        if (!m_requested) {
            m_requested = true;
            m_failure = std::move(failure);
            m_changed.notify_all();
        }
    }

    // Blocks until a request; gives the server's failure, if that was the cause.
    [[nodiscard]] std::optional<std::string> wait() {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [&] { return m_requested; });
        return m_failure;
    }

  private:
    // State below is protected by `m_mutex`.
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_requested = false;
    std::optional<std::string> m_failure;
};

// Listens for Ctrl-C and SIGTERM from now on; the first one logs and requests the stop, later
// ones change nothing. A listener that cannot be installed requests the stop at once.
void shutdown_signal(asio::signal_set& signals, const std::shared_ptr<StopRequest>& stop) {
    for (const auto& [number, failure_text] :
         {std::pair{SIGINT, "Failed to install Ctrl+C handler"},
          std::pair{SIGTERM, "Failed to install SIGTERM handler"}}) {
        std::error_code failure;
        signals.add(number, failure);
        if (failure) {
            log::error(k_target, "{}: {}", failure_text, failure.message());
            stop->request();
        }
    }
    signals.async_wait([stop](const std::error_code& failure, int number) {
        if (failure) {
            return;
        }
        log::info(k_target, "Received {}, shutting down...",
                  number == SIGINT ? "Ctrl-C" : "SIGTERM");
        stop->request();
    });
}

// Work a kill or a crash cut short, each step's clean-up: before any loop or request can start new
// work, so nothing stays half done (or holds patient data on disk) until it runs again.
void recover_interrupted_work() {
    if (auto recovered = backup::recover_interrupted_runs(); !recovered) {
        log::warn(k_target, "Interrupted backup runs could not be recovered: {}",
                  recovered.error());
    } else if (*recovered > 0) {
        log::info(k_target, "Recovered {} interrupted backup run(s)", *recovered);
    }
    // A killed restore's databases are undone on the server, which may be slow to answer or
    // down: beside the start, never holding it up.
    std::thread([] { backup::recover_interrupted_restore_at_start(); }).detach();
}

}  // namespace

std::vector<BackgroundLoop> background_loops(const config::CorlenConfig& config,
                                             const config::DaemonConfig& daemon) {
    std::vector<BackgroundLoop> loops;
    loops.push_back({"backup scheduler", [schedule = daemon.backup_schedule](LoopHost& host) {
                         start_backup_scheduler(host, schedule);
                     }});
    if (config.telemetry_enabled && daemon.telemetry_interval_minutes != 0) {
        loops.push_back(
            {"status reporter",
             [period = loop_period<std::chrono::minutes>(daemon.telemetry_interval_minutes),
              port = daemon.port](LoopHost& host) { start_status_reporter(host, period, port); }});
    }
    loops.push_back(
        {"remote-command listener", [](LoopHost& host) { start_command_listener(host); }});
    loops.push_back({"inbox poller", [](LoopHost& host) { start_message_poller(host); }});
    loops.push_back({"watchdog", [](LoopHost& host) { start_watchdog(host); }});
    loops.push_back(
        {"LAN binary-log loop", [period = lan_binlog_period(daemon.backup_schedule.interval_hours)](
                                    LoopHost& host) { start_lan_binlog_loop(host, period); }});
    return loops;
}

int run_daemon(infra::Runtime& runtime, const ServerLimits& limits) {
    // Listening from the start: a signal during start-up must not end the process abruptly.
    auto stop = std::make_shared<StopRequest>();
    asio::signal_set signals(runtime.context());
    shutdown_signal(signals, stop);

    // Before the loops start: they and the connections share the budget of descriptors.
    const std::uint64_t open_files = infra::raise_open_file_limit();
    const auto start_config = read_start_config();
    if (!start_config) {
        return k_exit_config_error;
    }
    const auto& [config, settings] = *start_config;
    log::info(k_target, "Daemon mode: port={}, auth={}", settings.port, !settings.api_key.empty());
    auto state = std::make_shared<const DaemonState>(
        DaemonState{settings.api_key, std::chrono::steady_clock::now()});
    recover_interrupted_work();
    // Declared before the server's pool, so it goes last: its loops outlive the serving, and
    // its passes under way are left to end with the process.
    LoopHost loops(runtime.context());
    for (const BackgroundLoop& loop : background_loops(config, settings)) {
        loop.start(loops);
    }

    infra::BlockingPool pool(k_request_threads, k_request_thread_idle, k_queued_requests);
    auto router = std::make_shared<const Router>(state, api_routes(pool));
    HttpServer server(
        runtime.context(),
        [router](const http::Request& request) { return router->admit(request); },
        fit_open_file_limit(limits, open_files));
    const auto bound = server.listen({asio::ip::address_v4::any(), settings.port});
    if (!bound) {
        report_start_failure(fmt::format("Cannot start: port {} cannot be bound: {}", settings.port,
                                         error::reason_text(bound.error())));
        return 1;
    }
    log::info(k_target, "Daemon listening on http://{}", fmt::format("0.0.0.0:{}", settings.port));
    server.start([stop](std::string failure) { stop->request(std::move(failure)); });

    const std::optional<std::string> failure = stop->wait();
    server.shutdown();
    if (const std::size_t left = server.wait_drained(); left > 0) {
        log::warn(k_target, "Closed {} connections still busy {:g} s after the shutdown began",
                  left, std::chrono::duration<double>(limits.drain).count());
        // Their handlers may still be at work on the pool's threads: those end with the process.
        pool.detach();
    }
    if (failure) {
        log::error(k_target, "Daemon server error: {}", *failure);
    }
    log::info(k_target, "Daemon shut down gracefully");
    return 0;
}

}  // namespace corlen::daemon
