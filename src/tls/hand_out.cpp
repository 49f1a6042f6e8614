/*
 * Tests the finished set-up from the server's own side, by looking at files and sending plain HTTP
 * requests. One check answers yes or no: certificate files, then configuration text, then a probe
 * of the HTTPS port. The other collects sentences about a missing front end and an unreachable
 * root certificate, and is absent when there is nothing to say.
 */
#include "tls/hand_out.hpp"

#include <cstdint>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "infra/files.hpp"
#include "infra/http_client.hpp"
#include "tls/locations.hpp"

namespace corlen::tls {
namespace {

namespace fs = std::filesystem;

constexpr std::uint16_t k_https_port = 443;

// A file known to be missing; a folder this account may not look into says nothing either way.
bool known_missing(const fs::path& path) {
    // `status` follows links, so a link to nothing counts as missing. Where access is denied the
    // type is not `not_found`, and the result is false.
    std::error_code error;
    const auto status = fs::status(path, error);
    return status.type() == fs::file_type::not_found;
}

// The tail of both download warnings, which put it after a semicolon; hence the small first
// letter.
std::string copy_by_hand(const fs::path& publication) {
    return fmt::format("until then copy {} and {} from {} to the client machines.",
                       k_root_ca_file_name, k_client_script_file_name, publication.string());
}

std::optional<std::string> root_ca_download_warning(const ServerIp& ip, const fs::path& publication,
                                                    std::chrono::milliseconds probe_timeout) {
    const std::string address = client_download_url(ip, k_root_ca_file_name);
    const auto answer = infra::http_get(address, probe_timeout);
    // Any HTTP status counts as an answer and goes on to the check below.
    if (!answer) {
        return fmt::format(
            "Nothing answers on port {} of this server, so client machines cannot download the "
            "root certificate from {} yet: a service of the hospital's Compose file that serves {} "
            "on port {} provides it; {}",
            k_client_download_port, address, publication.string(), k_client_download_port,
            copy_by_hand(publication));
    }
    // The status alone decides; the body is not compared with the published certificate.
    if (answer->status != 200) {
        return fmt::format(
            "Port {} of this server answers {} with HTTP {}, not the root certificate: it must "
            "serve {}; {}",
            k_client_download_port, address, answer->status, publication.string(),
            copy_by_hand(publication));
    }
    return std::nullopt;
}

}  // namespace

bool https_in_place(const ServerIp& ip, const SiteRoot& site_root,
                    std::chrono::milliseconds probe_timeout) {
    // The file checks come first, so the probe's possible wait is spent just when they agree.
    if (!server_certificate_installed()) {
        return false;
    }
    const auto installed = infra::read_file(fs::path(k_nginx_https_config_path));
    // The comparison is of the whole text: another address, another site root or a single edited
    // character means not in place, as does a file that cannot be read.
    if (!installed || *installed != nginx_https_config(ip, site_root)) {
        return false;
    }
    // The configuration listens on every address; the server's own may not be this one's in a
    // container or behind a forwarded port.
    return infra::http_get(fmt::format("http://127.0.0.1:{}/", k_https_port), probe_timeout)
        .has_value();
}

std::optional<std::string> hand_out_warning(const ServerIp& ip, const SiteRoot& site_root,
                                            const fs::path& publication,
                                            std::chrono::milliseconds probe_timeout) {
    // Each entry is a complete sentence with its full stop, so joining them with a space gives
    // readable text.
    std::vector<std::string> missing;
    if (known_missing(fs::path(site_root.path()) / "index.html")) {
        missing.push_back(fmt::format(
            "The web front end is not in {} yet (no index.html), so https://{}/ answers with an "
            "error: its build goes there; none of the set-up's steps places it.",
            site_root.path(), ip.host()));
    }
    if (auto download = root_ca_download_warning(ip, publication, probe_timeout)) {
        missing.push_back(std::move(*download));
    }
    if (missing.empty()) {
        return std::nullopt;
    }
    return fmt::format("{}", fmt::join(missing, " "));
}

}  // namespace corlen::tls
