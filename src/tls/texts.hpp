// The two generated texts of the HTTPS set-up: the nginx configuration of the HTTPS server and
// the Windows batch script that makes a client machine trust the local certificate authority.
// Pure functions of their arguments; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "error/error.hpp"
#include "tls/server_ip.hpp"

namespace corlen::tls {

// The SHA-256 digest of the root certificate file exactly as clients download it; the client
// script refuses a download whose digest differs.
class CertificateFingerprint {
  public:
    // The digest of `file_content`, the whole file (PEM text as published).
    [[nodiscard]] static CertificateFingerprint of_file(std::string_view file_content);

    // 64 lower-case hexadecimal digits.
    [[nodiscard]] const std::string& hex() const { return m_hex; }

    bool operator==(const CertificateFingerprint&) const = default;

  private:
    explicit CertificateFingerprint(std::string hex) : m_hex(std::move(hex)) {}

    std::string m_hex;
};

// The folder the HTTPS server serves the web front end from: "dist/tavo-ui" in the data
// directory, written so that nginx reads back that very path.
class SiteRoot {
  public:
    // For `data_dir`, an absolute path ("/home/tavo/tavo-data" gives
    // "/home/tavo/tavo-data/dist/tavo-ui"). Fails with `Validation` "The Tavo data directory must
    // be an absolute path without '$' or control characters to be served by nginx, not "<text>""
    // (the text escaped): nginx reads '$' as the start of a variable in every place, and a line
    // break would end the directive.
    [[nodiscard]] static error::Result<SiteRoot> in_data_dir(std::string_view data_dir);

    [[nodiscard]] const std::string& path() const { return m_path; }

    // The path as nginx's `root` takes it: as it is, or, when it holds a blank, ';', '{', '}',
    // '#', a quote or a backslash, in double quotes with '"' and '\' escaped.
    [[nodiscard]] std::string directive_value() const;

    bool operator==(const SiteRoot&) const = default;

  private:
    explicit SiteRoot(std::string path) : m_path(std::move(path)) {}

    std::string m_path;
};

// The nginx configuration: an HTTPS server on port 443 named after `ip` with the certificate and
// key under "/etc/nginx/certs", the web front end served from `site_root`, the proxy locations of
// the services on the loopback address, and a port-80 server that redirects to HTTPS. 65 lines,
// each ended by a line feed.
[[nodiscard]] std::string nginx_https_config(const ServerIp& ip, const SiteRoot& site_root);

// The batch script a client machine runs as administrator: it downloads the root certificate
// from port 81 of `ip`, checks that its SHA-256 digest is `root_ca`, adds it to the machine's
// trusted roots, sets two Chrome policy values that treat the server's origins as secure, and
// removes the download. Lines end with a line feed only.
[[nodiscard]] std::string client_setup_script(const ServerIp& ip,
                                              const CertificateFingerprint& root_ca);

}  // namespace corlen::tls
