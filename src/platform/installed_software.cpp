/*
 * Learns a version by running a child process: the programs' own commands give their whole output,
 * while the dpkg query is parsed down to the bare version. Both ways share one runner, which turns
 * a command that did not run or did not succeed into an absent value.
 */
#include "platform/installed_software.hpp"

#include <vector>

#include "infra/process.hpp"
#include "infra/text.hpp"

namespace corlen::platform {
namespace {

// The command's standard output when it ran and exited 0.
std::optional<std::string> command_output(std::vector<std::string> argv,
                                          std::chrono::milliseconds timeout) {
    const auto ran = infra::run_process(infra::Command{.argv = std::move(argv)}, timeout);
    if (!ran || !ran->success()) {
        return std::nullopt;
    }
    return infra::decode_utf8_lossy(ran->out);
}

}  // namespace

std::optional<std::string> installed_version_text(HostSoftware software,
                                                  std::chrono::milliseconds timeout) {
    switch (software) {
        case HostSoftware::mysql_client:
            return command_output({"mysql", "--version"}, timeout);
        case HostSoftware::erlang:
            return command_output(
                {"erl", "-eval", "erlang:display(erlang:system_info(otp_release)), halt().",
                 "-noshell"},
                timeout);
        case HostSoftware::rabbitmq:
#if defined(__APPLE__)
            return command_output({"rabbitmqctl", "version"}, timeout);
#else
            return debian_package_version("rabbitmq-server", timeout);
#endif
    }
    // Reached only by a value outside the enumerators, since each case returns.
    return std::nullopt;
}

std::optional<std::string> debian_package_version(std::string_view package,
                                                  std::chrono::milliseconds timeout) {
    // The tab parts state from version, and `--` keeps a name beginning with a dash from being
    // read as an option.
    const auto record =
        command_output({"dpkg-query", "--show", "--showformat=${db:Status-Status}\t${Version}",
                        "--", std::string(package)},
                       timeout);
    if (!record) {
        return std::nullopt;
    }
    const std::string_view text = infra::trim(*record);
    const std::size_t tab = text.find('\t');
    // A removed package whose configuration is kept still has a record, so success of the query
    // alone proves no installation.
    if (tab == std::string_view::npos || text.substr(0, tab) != "installed") {
        return std::nullopt;
    }
    std::string_view version = text.substr(tab + 1);
    // Only the first colon counts: "1:3.10.8-1" becomes "3.10.8-1", and a version without one
    // stays whole.
    if (const std::size_t colon = version.find(':'); colon != std::string_view::npos) {
        version.remove_prefix(colon + 1);
    }
    if (version.empty()) {
        return std::nullopt;
    }
    return std::string(version);
}

}  // namespace corlen::platform
