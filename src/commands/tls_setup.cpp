/*
 * Runs the HTTPS set-up as one serialised sequence: load and check the configuration, issue the
 * certificate, then do the follow-up work that depends on it. Errors up to and including the
 * certificate end the run and reach the caller, while later ones only reach the log.
 */
#include "commands/tls_setup.hpp"

#include <mutex>

#include <fmt/format.h>

#include "config/config.hpp"
#include "infra/logging.hpp"
#include "tls/certificates.hpp"
#include "tls/locations.hpp"
#include "tls/server_ip.hpp"

namespace corlen::commands {
namespace {

namespace log = infra::log;

constexpr std::string_view k_target = "tavo_corlen::commands";

// Every run writes the same certificate, configuration and script files.
std::mutex g_run_mutex;

// Steps after a certificate was made; each only reports how it went.
void finish(const tls::ServerIp& ip, const tls::CertificateFingerprint& root_ca,
            const std::filesystem::path& publication) {
    // The three steps do not depend on each other's success: a failure is logged and the next one
    // still runs, so an unwritable nginx configuration does not keep the client script from being
    // published.
    if (auto path = tls::install_nginx_https_config(ip)) {
        log::info(k_target, "Setup: nginx HTTPS config written to {}", path->string());
    } else {
        log::warn(k_target, "Setup: could not write nginx config: {} (manual setup needed)",
                  path.error());
    }
    if (auto path = tls::publish_client_setup_script(ip, root_ca, publication)) {
        log::info(k_target, "Setup: client setup script saved to {}", path->string());
    } else {
        log::warn(k_target, "Setup: could not write client script: {}", path.error());
    }
    // Comes last so that nginx picks up the configuration written above; it is attempted even when
    // that write failed.
    if (auto reloaded = tls::reload_nginx()) {
        log::info(k_target, "Setup: nginx reloaded");
    } else {
        log::debug(k_target, "{}", reloaded.error());
        log::warn(k_target, "Setup: nginx reload failed (restart manually)");
    }
}

}  // namespace

std::expected<void, std::string> run_tls_setup() {
    // Taken before the configuration is loaded, so a run that waited its turn uses the settings as
    // they are when it starts, not when it was called. It is held until return, `finish` included.
    const std::lock_guard lock(g_run_mutex);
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
    // The checks above return before this call, so a missing or malformed address leaves the
    // existing certificates untouched.
    const auto issued = tls::issue_server_certificate(*ip, publication);
    if (!issued) {
        log::warn(k_target,
                  "Setup: TLS setup skipped: {}. Voice calls and screen sharing will require "
                  "manual Chrome flag setup on client machines.",
                  issued.error());
        // Without a certificate nothing of HTTPS is in place, and the step must not say it is.
        return std::unexpected(fmt::format("Certificate generation failed: {}", issued.error()));
    }
    log::info(k_target, "Setup: TLS configured — {}", issued->message);
    // `finish` returns nothing, so the caller gets success even if all its steps failed; only the
    // log tells.
    finish(*ip, issued->root_ca, publication);
    return {};
}

}  // namespace corlen::commands
