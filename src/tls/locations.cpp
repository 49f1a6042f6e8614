/*
 * Turns the configuration into the paths and addresses of the HTTPS set-up and reports its state.
 * The status starts from whether the certificate files exist, adds paths and download addresses
 * when they do, and is then written out as JSON.
 */
#include "tls/locations.hpp"

#include <system_error>

#include <fmt/format.h>

#include "infra/json.hpp"

namespace corlen::tls {

// "/srv/app/compose.yml" gives "/srv/app/tavo-data/uploaded-document"; a bare "compose.yml" gives
// "/home/tavo/tavo-data/uploaded-document".
std::filesystem::path publication_dir(const config::CorlenConfig& config) {
    const std::filesystem::path compose(config.docker_compose_path);
    const std::filesystem::path base =
        compose.has_parent_path() ? compose.parent_path() : std::filesystem::path("/home/tavo");
    return base / "tavo-data" / "uploaded-document";
}

error::Result<SiteRoot> site_root(const config::CorlenConfig& config) {
    return SiteRoot::in_data_dir(config::default_tavo_data_dir(config).native());
}

std::string client_download_url(const ServerIp& ip, std::string_view file_name) {
    return fmt::format("http://{}:{}/{}", ip.host(), k_client_download_port, file_name);
}

bool server_certificate_installed() {
    // With an error code `exists` does not throw, and a path that cannot be examined counts as not
    // installed.
    std::error_code ignored;
    return std::filesystem::exists(k_server_cert_path, ignored) &&
           std::filesystem::exists(k_server_key_path, ignored);
}

TlsStatus read_tls_status(const config::CorlenConfig& config, config::UtcTime now) {
    TlsStatus status{.configured = server_certificate_installed(),
                     .server_ip = config.server_ip,
                     .checked_at = config::format_local_timestamp(now)};
    // The four optional fields stay empty here and become null in the JSON.
    if (!status.configured) {
        return status;
    }
    const auto ip = ServerIp::parse(config.server_ip);
    const auto url = [&](std::string_view file_name) {
        return ip ? client_download_url(*ip, file_name)
                  : fmt::format("http://{}:{}/{}", config.server_ip, k_client_download_port,
                                file_name);
    };
    status.cert_path = std::string(k_server_cert_path);
    status.key_path = std::string(k_server_key_path);
    status.ca_download_url = url(k_root_ca_file_name);
    status.client_setup_script_url = url(k_client_script_file_name);
    return status;
}

nlohmann::ordered_json to_json(const TlsStatus& status) {
    // `ordered_json` keeps the keys in the order of these assignments, where plain `json` would
    // sort them by name.
    nlohmann::ordered_json json;
    json["configured"] = status.configured;
    json["server_ip"] = status.server_ip;
    json["cert_path"] = infra::json_or_null(status.cert_path);
    json["key_path"] = infra::json_or_null(status.key_path);
    json["ca_download_url"] = infra::json_or_null(status.ca_download_url);
    json["client_setup_script_url"] = infra::json_or_null(status.client_setup_script_url);
    json["checked_at"] = status.checked_at;
    return json;
}

}  // namespace corlen::tls
