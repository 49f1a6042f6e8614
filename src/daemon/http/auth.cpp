#include "daemon/http/auth.hpp"

#include <algorithm>

namespace corlen::daemon {

bool keys_match(std::string_view offered, std::string_view key) {
    if (key.empty()) {
        return false;
    }
    // Every byte of `offered` is compared, each against a byte of `key`, whatever came before.
    auto difference = static_cast<unsigned>(offered.size() != key.size());
    for (std::size_t i = 0; i < offered.size(); ++i) {
        difference |= static_cast<unsigned char>(offered[i]) ^
                      static_cast<unsigned char>(key[i % key.size()]);
    }
    return difference == 0;
}

std::optional<http::Response> require_api_key(std::string_view api_key,
                                              const http::Request& request) {
    if (request.path == k_health_path) {
        return std::nullopt;
    }
    const auto offered = request.header("x-api-key");
    const bool printable = offered && std::ranges::all_of(*offered, [](char c) {
                               return c == '\t' || (c >= ' ' && c <= '~');
                           });
    if (api_key.empty() || !printable || !keys_match(*offered, api_key)) {
        return http::empty_response(401);
    }
    return std::nullopt;
}

}  // namespace corlen::daemon
