/*
 * Answers the desktop's HTTPS requests with JSON computed from the configuration as loaded during
 * the call. The two generators share one helper that yields the configuration with its parsed
 * server IP, add one further input each, and encode the resulting text as a JSON string.
 */
#include "commands/tls_commands.hpp"

#include "commands/config_commands.hpp"
#include "config/config.hpp"
#include "tls/certificates.hpp"
#include "tls/locations.hpp"
#include "tls/server_ip.hpp"
#include "tls/texts.hpp"

namespace corlen::commands {
namespace {

// Keeps the parsed address beside the configuration it came from, so the rest of a command works
// from a single load.
struct Configured {
    config::CorlenConfig config;
    tls::ServerIp ip;
};

// The configuration and its server IP, or the command's answer when either is missing.
std::expected<Configured, std::string> configured_server_ip() {
    auto config = config::load_config();
    if (!config) {
        return std::unexpected(error::user_message(config.error()));
    }
    // Tested before parsing, so an unset address gets this fixed message whatever the parser would
    // say of empty text.
    if (config->server_ip.empty()) {
        return std::unexpected(std::string("server_ip not configured"));
    }
    auto ip = tls::ServerIp::parse(config->server_ip);
    if (!ip) {
        return std::unexpected(error::user_message(ip.error()));
    }
    return Configured{std::move(*config), std::move(*ip)};
}

}  // namespace

// Does not go through `configured_server_ip`: an empty or malformed server IP is not refused here
// but left to `read_tls_status`.
Answer get_tls_status(const Arguments& /*args*/) {
    const auto config = config::load_config();
    if (!config) {
        return config_load_failure(config.error(), ErrorText::user);
    }
    return encode(tls::to_json(tls::read_tls_status(*config, config::now_utc())));
}

Answer generate_client_setup_script(const Arguments& /*args*/) {
    const auto configured = configured_server_ip();
    if (!configured) {
        return std::unexpected(configured.error());
    }
    // `run_tls_setup` gives the certificate step the same `publication_dir`, which is how the root
    // certificate it publishes is found here.
    const auto root_ca =
        tls::published_root_ca_fingerprint(tls::publication_dir(configured->config));
    if (!root_ca) {
        return fail(root_ca.error(), ErrorText::display);
    }
    return encode(Json(tls::client_setup_script(configured->ip, *root_ca)));
}

Answer generate_nginx_https_config(const Arguments& /*args*/) {
    const auto configured = configured_server_ip();
    if (!configured) {
        return std::unexpected(configured.error());
    }
    const auto site_root = tls::site_root(configured->config);
    if (!site_root) {
        return fail(site_root.error(), ErrorText::user);
    }
    return encode(Json(tls::nginx_https_config(configured->ip, *site_root)));
}

}  // namespace corlen::commands
