// Host and port texts as the emulator variables give them ("localhost:8080", "[::1]:9023").
//
// Thread safety: pure functions.
#pragma once

#include <string_view>

namespace corlen::infra {

// "localhost" (any case), "[::1]" or a dotted quad in 127.0.0.0/8: a host that keeps plain HTTP
// on this machine.
[[nodiscard]] bool is_loopback_host(std::string_view host);

// "host:port" or "[v6]:port" whose host is a loopback host and whose port is 1 to 65535.
[[nodiscard]] bool is_loopback_host_port(std::string_view text);

}  // namespace corlen::infra
