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
// for the prerequisite shown as `software`, then verifies it as `brew_install` does (on Debian
// RabbitMQ's version is the one dpkg records).
// Never fails as an operation: the result says what happened. Events, in order: "installing"
// ("Running: apt-get install -y <package>..."), "verifying" ("Verifying..."), "completed" (100,
// "Installed (<version>)", "Installed (ok)" or "Installed but could not verify version", as
// `brew_install` says them). Failures:
// - `apt-get --version` cannot be run: one "failed" event "apt-get not found", error "apt-get is
//   not installed";
// - `package` is not in `k_apt_packages`: one "failed" event and error "Package '<package>' is
//   not in the allowed list"; apt is not run;
// - `apt-get install` cannot be run (or outlives its time-out): a "failed" event and error "Failed
//   to run apt-get: <reason>";
// - root's rights cannot be had for it: a "failed" event and error "Installing <software> needs
//   administrator rights, and this account (<account>) could not get them: an administrator
//   installs it in a terminal with 'sudo apt-get install <package>'.";
// - `apt-get install` exits non-zero: a "failed" event and error "apt-get install failed:
//   <reason>" with the reason its standard error gives (`infra::reason_from_output`).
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
// package fails as the installer fails for a package it refuses. Where it is installed already
// (`installed_prerequisite_version` within `probe_timeout`) nothing runs: one "completed" event
// "Already installed (<version>)" ("ok" for none) and success with `found_installed`. Where
// root's rights cannot be had on Debian, the administrator's part for Erlang is "installs it with
// RabbitMQ in a terminal with 'sudo apt-get install erlang-base rabbitmq-server', then stops what
// their packages start, as this program's installation does: 'sudo systemctl disable --now
// rabbitmq-server epmd.socket epmd.service'", for RabbitMQ the same with rabbitmq-server alone.
[[nodiscard]] InstallResult install_prerequisite(
    InstallEventSink& sink, std::string_view software,
    std::chrono::milliseconds probe_timeout = std::chrono::minutes(1));

// Whether the broker's own installation followed Erlang's and succeeded.
enum class BrokerInstall { installed, failed };

// After Erlang was installed, and the broker after it (`broker`). On macOS, once the broker is
// installed: starts it (`brew services start rabbitmq`) and enables its management plugin with
// `rabbitmq-plugins`. On Debian, whose packages start and enable their own systemd units: stops
// and disables the broker's (`systemctl disable --now rabbitmq-server.service`, when it was
// installed) and Erlang's port mapper (`systemctl disable --now epmd.socket epmd.service`, which
// listens on port 4369 of every interface), since the deployment's broker (the Compose file's)
// publishes ports 5672, 15672, 25672 and 4369 itself; the packages stay. systemctl runs as root
// (`platform::run_as_root`). Each program is waited for; what they answer, failure to start
// included, is only logged: the broker's own check tells later.
void finish_broker_install(BrokerInstall broker);

}  // namespace corlen::installer
