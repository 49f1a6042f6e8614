// The HTTPS set-up's work on the machine: a local certificate authority and a server certificate
// made with mkcert, the nginx configuration installed, the client script published, nginx
// reloaded.
//
// Each call blocks until its programs have ended, so asynchronous callers run it on the blocking
// pool. The functions keep no state; two runs at once race on the same output files (each file is
// replaced whole, the later write wins). Private keys never appear in a log line or error text.
#pragma once

#include <array>
#include <chrono>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "error/error.hpp"
#include "tls/server_ip.hpp"
#include "tls/texts.hpp"

namespace corlen::tls {

// Tried in this order; the first is looked up on PATH.
inline constexpr std::array<std::string_view, 3> k_certificate_tool_candidates = {
    "mkcert", "/usr/local/bin/mkcert", "/usr/bin/mkcert"};
inline constexpr std::string_view k_certificate_tool_download_page =
    "https://github.com/FiloSottile/mkcert/releases";

// Where the machine's packages come from: apt where apt-get is on PATH (Debian), elsewhere the
// tools' own download pages.
enum class PackageSource { apt, download };
[[nodiscard]] PackageSource package_source();

// What to install when mkcert is missing: with apt "mkcert not found. Install it: sudo apt install
// mkcert libnss3-tools" (the second gives mkcert the browsers' trust stores), with " nginx" added
// when `nginx` says it is missing too; elsewhere "mkcert not found. Install it: <download page>".
enum class NginxFound { yes, no };
[[nodiscard]] std::string certificate_tool_missing_text(PackageSource source, NginxFound nginx);

// How long one mkcert run may take: "-install" may wait for the operator to approve the change to
// the system's trust settings.
inline constexpr std::chrono::minutes k_certificate_tool_timeout{5};
inline constexpr std::chrono::seconds k_nginx_reload_timeout{30};

// The first of `candidates` that can be started with the single argument "-version", whatever its
// exit status or output. Fails with `Internal` carrying `certificate_tool_missing_text` for this
// machine (nginx looked up on PATH, as its reload runs it) when none can.
[[nodiscard]] error::Result<std::string> find_certificate_tool(
    std::span<const std::string_view> candidates,
    std::chrono::milliseconds timeout = k_certificate_tool_timeout);

struct IssuedCertificate {
    // "TLS configured for <address>. Root CA available for download. Restart Nginx to apply."
    std::string message;
    CertificateFingerprint root_ca;  // of the root certificate as published
};

// Makes the local certificate authority ("mkcert -install"; in the directory mkcert's CAROOT
// variable names, else mkcert's default) and a server certificate for `ip`, "localhost" and
// "127.0.0.1" in a new private temporary directory (removed at the end, also after a failure);
// installs the certificate at `k_server_cert_path` (0644) and the key at `k_server_key_path`
// (0600), each written whole to a new file renamed over the old one, so a link there is replaced
// and never written through; publishes the authority's root certificate as `k_root_ca_file_name`
// (0644) in `publication`, creating that directory and the one above it first. What root
// publishes, and each folder it makes for it, belongs to the owner and group of the folder it is
// put in (the administrator's, where the Compose file lies in a home folder).
// Fails with `Internal` carrying the step's text: "mkcert not found. Install it: <what>",
// "mkcert -install failed: <reason>", "mkcert -CAROOT failed: <reason>", "Cannot create
// /etc/nginx/certs: <reason>", "mkcert cert generation failed: <reason>", "Cannot read temp dir:
// <reason>", "Cannot read dir entry: <reason>", "Generated cert file not found", "Generated key
// file not found", "Cannot copy cert: <reason>", "Cannot copy key: <reason>", "Cannot copy root
// CA: <reason>". Files installed before the failing step stay.
[[nodiscard]] error::Result<IssuedCertificate> issue_server_certificate(
    const ServerIp& ip, const std::filesystem::path& publication);

// Writes `nginx_https_config` for `ip` and `site_root` to `k_nginx_https_config_path` (0644,
// replaced whole), creating its directory first. On success: the path. Fails with `Io`.
[[nodiscard]] error::Result<std::filesystem::path> install_nginx_https_config(
    const ServerIp& ip, const SiteRoot& site_root);

// Writes `client_setup_script` to `k_client_script_file_name` in `publication` (0644, replaced
// whole, owned as that folder is); the directory must exist. On success: the path. Fails with
// `Io`.
[[nodiscard]] error::Result<std::filesystem::path> publish_client_setup_script(
    const ServerIp& ip, const CertificateFingerprint& root_ca,
    const std::filesystem::path& publication);

// The fingerprint of the root certificate published in `publication`, for a script made later.
// Fails with `NotFound` "Published root certificate <path>" when there is none (the HTTPS set-up
// has not run), `Io` when it cannot be read.
[[nodiscard]] error::Result<CertificateFingerprint> published_root_ca_fingerprint(
    const std::filesystem::path& publication);

// Runs "nginx -s reload". Fails with `Internal` carrying nginx's own line when it exits with a
// status other than 0 (`nginx: [error] open() "/run/nginx.pid" failed …` where no nginx runs;
// a line in its log's form loses the time and process numbers), or "nginx could not be run:
// <reason>".
[[nodiscard]] error::Result<void> reload_nginx(
    std::chrono::milliseconds timeout = k_nginx_reload_timeout);

}  // namespace corlen::tls
