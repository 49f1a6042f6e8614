/*
 * Checks the reason that apt_failure_reason draws from the captured output of a failed apt run. A
 * table pairs output texts with the exact reason expected, from unmet dependencies down to the
 * fallback for output with neither marker. A last check feeds it far more dependency text than a
 * reason may hold.
 */
#include "platform/update_package.hpp"

#include <string>

#include <gtest/gtest.h>

namespace corlen::platform {
namespace {

infra::ProcessOutput apt_output(std::string out, std::string err) {
    return infra::ProcessOutput{.exit_code = 100, .out = std::move(out), .err = std::move(err)};
}

// What apt says is missing, and its error line, make the reason; a reason read from apt is freed
// of terminal codes like any reason taken from a tool, and bounded.
TEST(AptFailureReasonTest, UnmetDependenciesAndTheErrorLineWithoutTerminalCodes) {
    // Dependency lines come from standard output and the "E:" line from standard error, joined by
    // "; ". Runs of spaces shrink to one and "W:" lines are dropped. In the coloured case the
    // codes sit before "E:", so they must go before the line can be recognised.
    const struct {
        const char* label;
        infra::ProcessOutput output;
        std::string reason;
    } cases[] = {
        {"unmet dependency",
         apt_output(
             "Reading package lists...\n"
             "Some packages could not be installed.\n"
             "The following packages have unmet dependencies:\n"
             " tavo-corlen : Depends: jq but it is not installable\n"
             "               Depends: libfoo1 (>= 2)   but it is not going to be installed\n",
             "W: Download is performed unsandboxed\n"
             "E: Unable to correct problems, you have held broken packages.\n"),
         "tavo-corlen : Depends: jq but it is not installable; Depends: libfoo1 (>= 2) but it is "
         "not going to be installed; E: Unable to correct problems, you have held broken "
         "packages."},
        {"coloured error line",
         apt_output("",
                    "\x1b[33mW: \x1b[0mcache is old\n\x1b[1;31mE: \x1b[0mUnable to locate "
                    "package tavo-corlen-extra\n"),
         "E: Unable to locate package tavo-corlen-extra"},
        {"neither: the tool's reason",
         apt_output("", "\x1b[31mdpkg: error processing archive\x1b[0m\nmore\n"),
         "dpkg: error processing archive"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(apt_failure_reason(c.output), c.reason);
    }
    // One name of 400 letters per block, so three of the twenty blocks already pass the limit of
    // 1000.
    const std::string many = "The following packages have unmet dependencies:\n" +
                             std::string(50, ' ') + std::string(400, 'a') + " : Depends: x\n";
    std::string out;
    for (int i = 0; i < 20; ++i) {
        out += many;
    }
    EXPECT_LE(apt_failure_reason(apt_output(out, "")).size(), 1000U);
}

}  // namespace
}  // namespace corlen::platform
