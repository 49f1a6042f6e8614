#include "setup/tls_step.hpp"

#include <fmt/format.h>

#include "config/config.hpp"
#include "infra/logging.hpp"
#include "tls/certificates.hpp"
#include "tls/locations.hpp"
#include "tls/server_ip.hpp"

namespace corlen::setup {
namespace {

namespace log = infra::log;

constexpr std::string_view k_target = "tavo_corlen::commands";

// Steps after a certificate was made; each reports how it went, and only a missing nginx
// configuration fails the set-up: without it nginx serves no HTTPS.
std::expected<void, std::string> finish(const tls::ServerIp& ip,
                                        const tls::CertificateFingerprint& root_ca,
                                        const std::filesystem::path& publication) {
    const auto config_path = tls::install_nginx_https_config(ip);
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
    if (auto reloaded = tls::reload_nginx()) {
        log::info(k_target, "Setup: nginx reloaded");
    } else {
        log::debug(k_target, "{}", reloaded.error());
        log::warn(k_target, "Setup: nginx reload failed (restart manually)");
    }
    if (!config_path) {
        return std::unexpected(
            fmt::format("HTTPS was not set up: could not write the nginx "
                        "configuration: {}",
                        error::reason_text(config_path.error())));
    }
    return {};
}

}  // namespace

std::expected<void, std::string> run_tls_setup() {
    log::info(k_target, "Setup: configuring TLS/HTTPS");
    const auto config = config::load_config();
    if (!config) {
        return std::unexpected(error::user_message(config.error()));
    }
    if (config->server_ip.empty()) {
        return std::unexpected("Server IP not configured. Set it in the infrastructure step.");
    }
    const auto ip = tls::ServerIp::parse(config->server_ip);
    if (!ip) {
        return std::unexpected(error::user_message(ip.error()));
    }
    const auto publication = tls::publication_dir(*config);
    const auto issued = tls::issue_server_certificate(*ip, publication);
    if (!issued) {
        log::warn(k_target,
                  "Setup: TLS setup skipped: {}. Voice calls and screen sharing will require "
                  "manual Chrome flag setup on client machines.",
                  issued.error());
        const auto* step = issued.error().get_if<error::Internal>();
        return std::unexpected(
            fmt::format("HTTPS was not set up: {}",
                        step != nullptr ? step->message : error::reason_text(issued.error())));
    }
    log::info(k_target, "Setup: TLS configured — {}", issued->message);
    return finish(*ip, issued->root_ca, publication);
}

}  // namespace corlen::setup
