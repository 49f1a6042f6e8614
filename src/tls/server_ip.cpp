#include "tls/server_ip.hpp"

#include "config/rules.hpp"
#include "infra/address.hpp"

namespace corlen::tls {

error::Result<ServerIp> ServerIp::parse(std::string_view text) {
    const auto literal = infra::parse_ip_literal(text);
    if (!literal) {
        return std::unexpected(config::server_ip_error(text));
    }
    return ServerIp(literal->address, literal->ipv6);
}

std::string ServerIp::host() const {
    return m_ipv6 ? "[" + m_address + "]" : m_address;
}

}  // namespace corlen::tls
