// Where the HTTPS set-up puts its files, and where client machines fetch the published ones.
// Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "config/config.hpp"
#include "config/time_stamp.hpp"
#include "tls/server_ip.hpp"
#include "tls/texts.hpp"

namespace corlen::tls {

// nginx reads the server's certificate and key here.
inline constexpr std::string_view k_cert_dir = "/etc/nginx/certs";
inline constexpr std::string_view k_server_cert_path = "/etc/nginx/certs/server.pem";
inline constexpr std::string_view k_server_key_path = "/etc/nginx/certs/server-key.pem";

inline constexpr std::string_view k_nginx_https_config_path = "/etc/nginx/conf.d/tavo-https.conf";

// The files published in `publication_dir`, served over plain HTTP on `k_client_download_port`.
inline constexpr std::string_view k_root_ca_file_name = "tavo-root-ca.crt";
inline constexpr std::string_view k_client_script_file_name = "tavo-secure-setup.bat";
inline constexpr std::uint16_t k_client_download_port = 81;

// "tavo-data/uploaded-document" in the directory of the configuration's Compose file, or in
// "/home/tavo" when that path names no directory (an empty path, a bare file name).
[[nodiscard]] std::filesystem::path publication_dir(const config::CorlenConfig& config);

// Where nginx serves the web front end from: "dist/tavo-ui" in the configuration's data directory
// (`config::default_tavo_data_dir`). Fails as `SiteRoot::in_data_dir`.
[[nodiscard]] error::Result<SiteRoot> site_root(const config::CorlenConfig& config);

// "http://<host>:81/<file_name>": where a client fetches a published file.
[[nodiscard]] std::string client_download_url(const ServerIp& ip, std::string_view file_name);

// True when both the server's certificate and its key are in place (links followed).
[[nodiscard]] bool server_certificate_installed();

// Whether HTTPS is set up, and where clients fetch the published files.
struct TlsStatus {
    bool configured = false;  // `server_certificate_installed`
    std::string server_ip;    // as configured, possibly empty
    // The four below only when configured.
    std::optional<std::string> cert_path;
    std::optional<std::string> key_path;
    std::optional<std::string> ca_download_url;
    std::optional<std::string> client_setup_script_url;
    std::string checked_at;  // local time of the check (`config::format_local_timestamp`)
};

// The status for `config` at `now`. The addresses use `client_download_url` for a server IP that
// parses (an IPv6 address in brackets), else the configured text as it is (empty: an empty host).
// Reads no certificate file.
[[nodiscard]] TlsStatus read_tls_status(const config::CorlenConfig& config, config::UtcTime now);

// Every field in declaration order, absent values as null.
[[nodiscard]] nlohmann::ordered_json to_json(const TlsStatus& status);

}  // namespace corlen::tls
