// Which server programs the deployment needs are on the machine, and installing the missing
// ones with the build's package manager: `check_prerequisites`, `install_prerequisites`.
//
// Both block on child processes (an installation may take many minutes); they keep no state.
#pragma once

#include <string>
#include <vector>

#include "commands/conventions.hpp"
#include "installer/brew_install.hpp"
#include "installer/progress.hpp"

namespace corlen::commands {

// Installs what `software` asks for, matched without regard to case: "mysql" installs MySQL;
// "rabbitmq" installs Erlang and then, only when Erlang succeeded, RabbitMQ, after which
// `installer::finish_broker_install` runs either way, unless neither was installed now (both
// `found_installed`, or Erlang found and the broker failed). Other names are ignored. Results in the order
// MySQL, Erlang, RabbitMQ; an Erlang failure gives RabbitMQ the result "Skipped — Erlang
// installation failed" and no event. Progress goes to `sink`. `install` installs one program for
// its display name (the build's installer in the product, a stand-in in tests).
using InstallOne =
    std::function<installer::InstallResult(installer::InstallEventSink&, std::string_view)>;
[[nodiscard]] std::vector<installer::InstallResult> install_requested_prerequisites(
    const std::vector<std::string>& software, installer::InstallEventSink& sink,
    const InstallOne& install);

// No arguments. Answers the four `PrerequisiteStatus` entries.
[[nodiscard]] Answer check_prerequisites(const Arguments& args);

// `software`: list of texts (required). Answers the `InstallResult` list; every installation
// failure stands in the list. Sends `install-progress` events to the page while it works.
[[nodiscard]] Answer install_prerequisites(const Arguments& args);

}  // namespace corlen::commands
