// Installation of one prerequisite with Debian's apt: `apt-get install -y`, a check of the
// installed version with the program's own version command (as `brew_install` checks it), and the
// same progress events and result forms as the Homebrew installer.
//
// `apt_install` blocks until its programs have ended (an install may take many minutes), so
// asynchronous callers run it on the blocking pool. It keeps no state; apt itself refuses a
// second install while one holds its lock.
#pragma once

#include <array>
#include <chrono>
#include <string_view>

#include "installer/brew_install.hpp"
#include "installer/progress.hpp"

namespace corlen::installer {

// The only packages the installer asks apt for: the deployment's prerequisites. Erlang comes
// before RabbitMQ as on macOS; on Debian the broker's package would bring it too.
inline constexpr std::array<std::string_view, 7> k_apt_packages = {
    "docker.io",      "docker-compose", "default-mysql-client", "default-mysql-server",
    "mariadb-server", "erlang-base",    "rabbitmq-server"};

// How long each program may run before it is killed: "apt-get --version" and the version checks,
// and "apt-get install".
struct AptTimeouts {
    std::chrono::milliseconds probe = std::chrono::minutes(1);
    std::chrono::milliseconds install = std::chrono::hours(2);
};

// Installs `package` with `apt-get install -y` (found on PATH, DEBIAN_FRONTEND=noninteractive)
// for the prerequisite shown as `software`, then checks its version with `verification_command`.
// Never fails as an operation: the result says what happened. Events, in order: "installing"
// ("Running: apt-get install -y <package>..."), "verifying" ("Verifying..."), "completed" (100,
// "Installed (<version>)", "Installed (ok)" or "Installed but could not verify version", as
// `brew_install` says them). Failures:
// - `apt-get --version` cannot be run: one "failed" event "apt-get not found", error "apt-get is
//   not installed";
// - `package` is not in `k_apt_packages`: one "failed" event and error "Package '<package>' is
//   not in the allowed list"; apt is not run;
// - `apt-get install` cannot be run (or outlives its time-out), or root's rights cannot be had
//   for it: error "Failed to run apt-get: <reason>", no further event;
// - `apt-get install` exits non-zero: a "failed" event with its whole standard error, error
//   "apt-get install failed: <last line of it>".
// A verification that cannot run or exits non-zero leaves the version absent; the install still
// counts as successful. The install runs as root (`platform::run_as_root`: directly as root, else
// through pkexec or `sudo -n`), with DEBIAN_FRONTEND handed on to it.
[[nodiscard]] InstallResult apt_install(InstallEventSink& sink, std::string_view software,
                                        std::string_view package, const AptTimeouts& timeouts = {});

// The package of the prerequisite shown as `software` ("MySQL", "Erlang", "RabbitMQ") for this
// build's installer: the Homebrew formula on macOS ("mysql", "erlang", "rabbitmq"), the Debian
// package elsewhere ("default-mysql-client", "erlang-base", "rabbitmq-server"); absent for any
// other name. On Debian the deployment's own database (the Compose file's) owns port 3306, so the
// machine gets MySQL's client only: the set-up and the backups run it, and its version answers
// the prerequisite check.
[[nodiscard]] std::optional<std::string_view> prerequisite_package(std::string_view software);

// Installs the prerequisite shown as `software` with this build's installer (`brew_install` on
// macOS, `apt_install` elsewhere) and the package of `prerequisite_package`. A name without a
// package fails as the installer fails for a package it refuses.
[[nodiscard]] InstallResult install_prerequisite(InstallEventSink& sink, std::string_view software);

// After the broker was installed. On macOS: starts it (`brew services start rabbitmq`) and
// enables its management plugin with `rabbitmq-plugins`. On Debian, whose package starts and
// enables its own systemd unit: stops and disables that unit (`systemctl disable --now
// rabbitmq-server.service`), since the deployment's broker (the Compose file's) publishes the
// same ports 5672 and 15672; the package stays for its `rabbitmqctl`, which the prerequisite
// check asks for its version; systemctl runs as root (`platform::run_as_root`). Each program is
// waited for; what they answer, failure to start
// included, is only logged: the broker's own check tells later.
void finish_broker_install();

}  // namespace corlen::installer
