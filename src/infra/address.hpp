// Host and port texts as the emulator variables give them ("localhost:8080", "[::1]:9023"), and
// IP address literals.
//
// Thread safety: pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace corlen::infra {

// "localhost" (any case), "[::1]" or a dotted quad in 127.0.0.0/8: a host that keeps plain HTTP
// on this machine.
[[nodiscard]] bool is_loopback_host(std::string_view host);

// "host:port" or "[v6]:port" whose host is a loopback host and whose port is 1 to 65535.
[[nodiscard]] bool is_loopback_host_port(std::string_view text);

// An IP address in its canonical text: "10.0.0.5", "fd00::5" (IPv6 in lower case, zeros
// compressed).
struct IpLiteral {
    std::string address;
    bool ipv6 = false;
    bool operator==(const IpLiteral&) const = default;
};

// `text` read as an IPv4 literal ("192.168.1.20") or an IPv6 literal ("fd00::5", no brackets, no
// zone); absent for anything else, the empty text included.
[[nodiscard]] std::optional<IpLiteral> parse_ip_literal(std::string_view text);

}  // namespace corlen::infra
