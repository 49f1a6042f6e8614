// Which of the deployment's prerequisites are installed on this machine, as any account learns it.
// The window runs in a person's account, whose PATH need not hold the system's own programs, and
// some of those refuse every account but root: the prerequisite check and the installer's
// verification both ask here, so a result line and the list beside it never disagree.
//
// Blocking (child processes); keeps no state; safe from any thread.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace corlen::platform {

enum class HostSoftware { mysql_client, erlang, rabbitmq };

// The text the version of `software` is read from, when it is installed here: the output of its
// own version command (`mysql --version`; `erl` printing its OTP release; on macOS `rabbitmqctl
// version`), or on Debian, for RabbitMQ, the version the package manager records for
// rabbitmq-server (`debian_package_version`): its rabbitmqctl lies in /usr/sbin and refuses every
// account but root and rabbitmq. Absent when it is not installed, or its command cannot be run
// within `timeout` or fails.
[[nodiscard]] std::optional<std::string> installed_version_text(HostSoftware software,
                                                                std::chrono::milliseconds timeout);

// The version dpkg records for the installed `package` ("3.10.8-1.1+deb12u1"), its epoch ("1:")
// removed; absent when the package is not installed (only unpacked, or removed with its
// configuration kept, counts as not installed) or `dpkg-query` cannot tell within `timeout`.
// Reads the database `DPKG_ADMINDIR` names, as dpkg itself does.
[[nodiscard]] std::optional<std::string> debian_package_version(std::string_view package,
                                                                std::chrono::milliseconds timeout);

}  // namespace corlen::platform
