// What the window reads back from the program's own subcommands run as root: the failure is the
// last thing such a subcommand writes, after the log lines of its work.
#include "platform/privileged.hpp"

#include <string>

#include <gtest/gtest.h>

namespace corlen::platform {
namespace {

TEST(SubcommandFailureReason, IsTheSubcommandsOwnLastWord) {
    struct Case {
        std::string err;
        int exit_code;
        int signal;
        std::string reason;
    };
    const std::string logged =
        "2025-03-01T10:00:00.000000Z  INFO tavo_corlen::commands: Setup: configuring TLS/HTTPS\n"
        "2025-03-01T10:00:01.000000Z  WARN tavo_corlen::commands: Setup: TLS setup skipped: x\n";
    for (const Case& c : {
             Case{logged + "Error: HTTPS was not set up: mkcert -install failed: ERROR: x\n", 1, 0,
                  "HTTPS was not set up: mkcert -install failed: ERROR: x"},
             // start and stop: two blanks and the text, no label.
             Case{logged + "  systemctl stop failed: Access denied\n", 1, 0,
                  "systemctl stop failed: Access denied"},
             // A text that goes on after a colon on its next line, in colour.
             Case{"\x1b[31;1mError:\x1b[0m Failed to add bob to group tavo-corlen:\n  usermod: "
                  "no such user\n\n",
                  1, 0, "Failed to add bob to group tavo-corlen: usermod: no such user"},
             Case{"", 3, 0, "exited with status 3"},
             Case{logged, -1, 9, "ended by signal 9 (SIGKILL)"},
         }) {
        SCOPED_TRACE(c.err);
        infra::ProcessOutput output{.exit_code = c.exit_code, .signal = c.signal, .err = c.err};
        EXPECT_EQ(subcommand_failure_reason(output), c.reason);
    }
}

}  // namespace
}  // namespace corlen::platform
