/*
 * Decides whether a host or "host:port" text stays on this machine, and brings IP literals into
 * one canonical spelling. The loopback checks work on the text alone and resolve no names: the
 * port is split off first, then port and host are judged separately. Literals go through the
 * system's own parser and printer instead.
 */
#include "infra/address.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <optional>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>

#include "infra/text.hpp"

namespace corlen::infra {
namespace {

// `from_chars` takes neither sign nor space for an unsigned value, and the end check refuses
// trailing characters: "1x" and "256" fail, "007" passes.
bool is_octet(std::string_view part) {
    unsigned value = 0;
    const auto [end, failed] = std::from_chars(part.data(), part.data() + part.size(), value);
    return !part.empty() && part.size() <= 3 && failed == std::errc{} &&
           end == part.data() + part.size() && value <= 255;
}

// 127.0.0.0/8 in dotted-quad form.
bool is_loopback_ipv4(std::string_view host) {
    std::vector<std::string_view> parts;
    // At the last part `dot` is npos, and `substr` clamps the huge count to the rest of the text.
    // "127..1" yields an empty part, which `is_octet` refuses.
    for (std::size_t start = 0;;) {
        const auto dot = host.find('.', start);
        parts.push_back(host.substr(start, dot - start));
        if (dot == std::string_view::npos) {
            break;
        }
        start = dot + 1;
    }
    return parts.size() == 4 && parts[0] == "127" &&
           std::all_of(parts.begin(), parts.end(), is_octet);
}

// Splits "host:port" or "[v6]:port" at the last colon; absent when the text has another form.
std::optional<std::pair<std::string_view, std::string_view>> split_host_port(
    std::string_view text) {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) {
        return std::nullopt;
    }
    const std::string_view host = text.substr(0, colon);
    const bool bracketed = host.starts_with('[') && host.ends_with(']');
    // "[::1]:9023" splits into "[::1]" and "9023", but "::1:80" is refused, since without brackets
    // the port cannot be told from the address. An empty port passes here and fails in `is_port`.
    if (host.empty() || (!bracketed && host.find(':') != std::string_view::npos)) {
        return std::nullopt;
    }
    return std::pair{host, text.substr(colon + 1)};
}

// An empty text fails in `from_chars`; "0" and "65536" fail the range.
bool is_port(std::string_view text) {
    unsigned port = 0;
    const auto [end, failed] = std::from_chars(text.data(), text.data() + text.size(), port);
    return failed == std::errc{} && end == text.data() + text.size() && port >= 1 &&
           port <= 65535 &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

bool is_loopback_host(std::string_view host) {
    return infra::to_lower(host) == "localhost" || host == "[::1]" || is_loopback_ipv4(host);
}

bool is_loopback_host_port(std::string_view text) {
    const auto parts = split_host_port(text);
    return parts && is_port(parts->second) && is_loopback_host(parts->first);
}

std::optional<IpLiteral> parse_ip_literal(std::string_view text) {
    // inet_pton wants a NUL-terminated string, and a NUL inside `text` must not cut it short.
    const std::string owned(text);
    if (owned.find('\0') != std::string::npos) {
        return std::nullopt;
    }
    std::array<char, INET6_ADDRSTRLEN> canonical{};
    in_addr v4{};
    // IPv4 is tried first. Printing the parsed bytes gives equal addresses equal text: "FD00:0::5"
    // becomes "fd00::5".
    if (::inet_pton(AF_INET, owned.c_str(), &v4) == 1 &&
        ::inet_ntop(AF_INET, &v4, canonical.data(), canonical.size()) != nullptr) {
        return IpLiteral{canonical.data(), false};
    }
    in6_addr v6{};
    if (::inet_pton(AF_INET6, owned.c_str(), &v6) == 1 &&
        ::inet_ntop(AF_INET6, &v6, canonical.data(), canonical.size()) != nullptr) {
        return IpLiteral{canonical.data(), true};
    }
    return std::nullopt;
}

}  // namespace corlen::infra
