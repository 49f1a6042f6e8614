#include "commands/prerequisite_commands.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "infra/logging.hpp"
#include "infra/text.hpp"
#include "installer/apt_install.hpp"
#include "services/prerequisites.hpp"

namespace corlen::commands {
namespace {

namespace log = infra::log;

constexpr std::string_view k_target = "tavo_corlen::commands";

// Delivers each progress payload to the page as `install-progress`.
class PageEvents final : public installer::InstallEventSink {
  public:
    explicit PageEvents(const Arguments& args) : m_args(args) {}
    void emit(const installer::InstallProgress& progress) override {
        m_args.emit(installer::k_install_progress_event,
                    installer::install_progress_to_json(progress));
    }

  private:
    const Arguments& m_args;
};

bool asks_for(const std::vector<std::string>& software, std::string_view name) {
    return std::ranges::any_of(
        software, [&](const std::string& item) { return infra::to_lower(item) == name; });
}

}  // namespace

std::vector<installer::InstallResult> install_requested_prerequisites(
    const std::vector<std::string>& software, installer::InstallEventSink& sink,
    const InstallOne& install) {
    std::vector<installer::InstallResult> results;
    if (asks_for(software, "mysql")) {
        results.push_back(install(sink, "MySQL"));
    }
    if (asks_for(software, "rabbitmq")) {
        results.push_back(install(sink, "Erlang"));
        if (results.back().success) {
            const bool erlang_found = results.back().found_installed;
            results.push_back(install(sink, "RabbitMQ"));
            const auto& broker = results.back();
            // What was there already was seen to by whoever installed it.
            if (!erlang_found || (broker.success && !broker.found_installed)) {
                installer::finish_broker_install(broker.success
                                                     ? installer::BrokerInstall::installed
                                                     : installer::BrokerInstall::failed);
            }
        } else {
            results.push_back({.software = "RabbitMQ",
                               .success = false,
                               .version = std::nullopt,
                               .error = "Skipped — Erlang installation failed"});
        }
    }
    return results;
}

Answer check_prerequisites(const Arguments& /*args*/) {
    Json list = Json::array();
    for (const auto& status : services::collect_prerequisites()) {
        list.push_back(services::to_json(status));
    }
    return encode(list);
}

Answer install_prerequisites(const Arguments& args) {
    CORLEN_DECODE(software, args.text_list("software"));
    std::vector<std::string> quoted;
    for (const std::string& name : *software) {
        quoted.push_back(fmt::format("\"{}\"", infra::escape_control_characters(name)));
    }
    log::info(k_target, "Installing prerequisites: [{}]", fmt::join(quoted, ", "));
    PageEvents events(args);
    Json list = Json::array();
    for (const auto& result : install_requested_prerequisites(
             *software, events, [](installer::InstallEventSink&sink, std::string_view name) {
                 return installer::install_prerequisite(sink, name);
             })) {
        list.push_back(installer::install_result_to_json(result));
    }
    return encode(list);
}

}  // namespace corlen::commands
