#include "setup/tls_step.hpp"

#include <utility>

#include <fmt/format.h>
#include <unistd.h>

#include "config/config.hpp"
#include "infra/logging.hpp"
#include "infra/process.hpp"
#include "platform/config_access.hpp"
#include "platform/privileged.hpp"
#include "tls/certificates.hpp"
#include "tls/hand_out.hpp"
#include "tls/locations.hpp"
#include "tls/server_ip.hpp"

namespace corlen::setup {
namespace {

namespace log = infra::log;

constexpr std::string_view k_target = "tavo_corlen::commands";

struct Configured {
    config::CorlenConfig config;
    tls::ServerIp ip;
    tls::SiteRoot site_root;
};

// The configuration and its server IP, or the step's text for why there is none.
std::expected<Configured, std::string> configured_server_ip() {
    auto config = config::load_config();
    if (!config) {
        auto unreadable = platform::unreadable_config_text(config.error());
        return std::unexpected(unreadable ? std::move(*unreadable)
                                          : error::user_message(config.error()));
    }
    if (config->server_ip.empty()) {
        return std::unexpected("Server IP not configured. Set it in the infrastructure step.");
    }
    auto ip = tls::ServerIp::parse(config->server_ip);
    if (!ip) {
        return std::unexpected(error::user_message(ip.error()));
    }
    auto site_root = tls::site_root(*config);
    if (!site_root) {
        return std::unexpected(error::user_message(site_root.error()));
    }
    return Configured{std::move(*config), std::move(*ip), std::move(*site_root)};
}

// What to run when nginx could not take the new configuration: started, where it does not run
// (its process id file is gone or names no process), else its configuration checked.
std::string reload_failure_text(const std::string& reason) {
    const bool not_running = reason.find("nginx.pid") != std::string::npos ||
                             reason.find("No such process") != std::string::npos;
    return fmt::format(
        "HTTPS was not set up: nginx could not reload its configuration: {}. {}, then run this "
        "step again.",
        reason,
        not_running ? "nginx is not running: start it with 'sudo systemctl start nginx'"
                    : "Check its configuration with 'sudo nginx -t' and mend what it names");
}

// Steps after a certificate was made; each reports how it went. A missing nginx configuration or
// a reload that failed fails the set-up: nginx then serves no HTTPS.
std::expected<void, std::string> finish(const Configured& configured,
                                        const tls::CertificateFingerprint& root_ca,
                                        const std::filesystem::path& publication) {
    const tls::ServerIp& ip = configured.ip;
    const auto config_path = tls::install_nginx_https_config(ip, configured.site_root);
    if (config_path) {
        log::info(k_target, "Setup: nginx HTTPS config written to {}", config_path->string());
    } else {
        log::warn(k_target, "Setup: could not write nginx config: {} (manual setup needed)",
                  config_path.error());
    }
    if (auto path = tls::publish_client_setup_script(ip, root_ca, publication)) {
        log::info(k_target, "Setup: client setup script saved to {}", path->string());
    } else {
        log::warn(k_target, "Setup: could not write client script: {}", path.error());
    }
    if (!config_path) {
        return std::unexpected(
            fmt::format("HTTPS was not set up: could not write the nginx "
                        "configuration: {}",
                        error::reason_text(config_path.error())));
    }
    auto reloaded = tls::reload_nginx();
    if (!reloaded) {
        const auto* said = reloaded.error().get_if<error::Internal>();
        const std::string reason =
            said != nullptr ? said->message : error::reason_text(reloaded.error());
        log::warn(k_target, "Setup: nginx reload failed: {}", reason);
        return std::unexpected(reload_failure_text(reason));
    }
    log::info(k_target, "Setup: nginx reloaded");
    return {};
}

#if !defined(__APPLE__)
// Root's part as this program's subcommand, run as root.
std::expected<void, std::string> set_up_https_as_root(std::chrono::milliseconds timeout) {
    const auto executable = infra::running_executable();
    if (!executable) {
        return std::unexpected(
            fmt::format("Cannot determine executable path: {}", executable.error().message()));
    }
    const std::string program = platform::program_to_type(*executable);
    auto done = platform::run_subcommand_as_root(*executable, {"setup-https"}, timeout);
    if (!done) {
        switch (done.error().kind) {
            case platform::SubcommandFailure::Kind::no_rights:
                return std::unexpected(fmt::format(
                    "Setting up HTTPS needs administrator rights, and this account ({}) could not "
                    "get them: an administrator runs 'sudo {} setup-https' in a terminal.",
                    platform::this_account(), program));
            case platform::SubcommandFailure::Kind::not_run:
                return std::unexpected(fmt::format("Could not run '{} setup-https' as root: {}",
                                                   program, done.error().reason));
            case platform::SubcommandFailure::Kind::failed:
                return std::unexpected(std::move(done.error().reason));
        }
        std::unreachable();
    }
    log::info(k_target, "Setup: {} (with administrator rights)", *done);
    return {};
}
#endif

}  // namespace

std::expected<std::string, std::string> run_tls_setup() {
    log::info(k_target, "Setup: configuring TLS/HTTPS");
    const auto configured = configured_server_ip();
    if (!configured) {
        return std::unexpected(configured.error());
    }
    const tls::ServerIp& ip = configured->ip;
    const auto publication = tls::publication_dir(configured->config);
    const auto issued = tls::issue_server_certificate(ip, publication);
    if (!issued) {
        // The certificate work's own words: a missing tool is no unexpected error.
        const auto* step = issued.error().get_if<error::Internal>();
        const std::string reason =
            step != nullptr ? step->message : error::reason_text(issued.error());
        log::warn(k_target,
                  "Setup: TLS setup skipped: {}. Voice calls and screen sharing will require "
                  "manual Chrome flag setup on client machines.",
                  reason);
        return std::unexpected(fmt::format("HTTPS was not set up: {}", reason));
    }
    log::info(k_target, "Setup: TLS configured — {}", issued->message);
    if (auto finished = finish(*configured, issued->root_ca, publication); !finished) {
        return std::unexpected(std::move(finished.error()));
    }
    return fmt::format("HTTPS set up for {}.", ip.address());
}

std::expected<void, std::string> set_up_https(std::chrono::milliseconds timeout) {
#if defined(__APPLE__)
    (void)timeout;
#else
    if (::geteuid() != 0) {
        // A step that cannot succeed, or whose work is done, asks for no rights.
        const auto configured = configured_server_ip();
        if (!configured) {
            return std::unexpected(configured.error());
        }
        if (tls::https_in_place(configured->ip, configured->site_root)) {
            log::info(k_target, "Setup: HTTPS is set up for {} already", configured->ip.address());
            return {};
        }
        return set_up_https_as_root(timeout);
    }
#endif
    auto done = run_tls_setup();
    if (!done) {
        return std::unexpected(std::move(done.error()));
    }
    return {};
}

std::optional<std::string> https_hand_out_warning(std::chrono::milliseconds probe_timeout) {
    const auto configured = configured_server_ip();
    if (!configured) {
        return std::nullopt;
    }
    auto warning = tls::hand_out_warning(configured->ip, configured->site_root,
                                         tls::publication_dir(configured->config), probe_timeout);
    if (warning) {
        log::warn(k_target, "Setup: {}", *warning);
    }
    return warning;
}

}  // namespace corlen::setup
