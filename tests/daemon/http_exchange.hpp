// A plain HTTP/1.1 client over a raw socket, so tests send exactly the bytes they mean (header
// names in any case, bytes no library would send, bodies of a given length) and read exactly the
// bytes the daemon answers.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "infra/files.hpp"

namespace corlen::testutil {

struct Reply {
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
    std::string body;

    // The first header named `name` (lower case); absent when none.
    [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
};

using Headers = std::vector<std::pair<std::string, std::string>>;

// A connection to 127.0.0.1:`port`, from the loopback address `from` ("127.0.0.2") when given.
// Throws std::runtime_error when it cannot be made.
[[nodiscard]] infra::UniqueFd connect_loopback(std::uint16_t port, const char* from = nullptr);

// Whether a connection to 127.0.0.1:`port` is accepted right now.
[[nodiscard]] bool accepts_connections(std::uint16_t port);

void send_all(int fd, std::string_view bytes);

// Whether every byte sent on `fd` has reached the other end's socket within `timeout`
// (acknowledged by its system), read by its program or not.
[[nodiscard]] bool delivered(int fd, std::chrono::milliseconds timeout);

// Whether the program at the other end of `fd` (on this machine) has read every byte sent on it,
// within `timeout`: acknowledged by its system and no longer waiting in its socket.
[[nodiscard]] bool read_by_peer(int fd, std::chrono::milliseconds timeout);

// Reads until the peer closes or `timeout` passes; what arrived.
[[nodiscard]] std::string read_to_end(int fd, std::chrono::milliseconds timeout);

// Reads one whole answer (head, then content-length bytes unless `head_only`) from `fd`,
// keeping what follows in `pending`. Absent when the peer closed or `timeout` passed first.
[[nodiscard]] std::optional<Reply> read_reply(int fd, std::string& pending, bool head_only,
                                              std::chrono::milliseconds timeout);

// The first answer in `raw`.
[[nodiscard]] Reply parse_reply(std::string_view raw);

// Sends one request with "host" and "connection: close" added (and "content-length" when
// `body` is given), from `from` as `connect_loopback`, and reads the answer to the end. Throws
// std::runtime_error when no answer comes within `timeout`.
[[nodiscard]] Reply request(std::uint16_t port, std::string_view method, std::string_view target,
                            const Headers& headers = {},
                            const std::optional<std::string>& body = std::nullopt,
                            std::chrono::milliseconds timeout = std::chrono::seconds(20),
                            const char* from = nullptr);

}  // namespace corlen::testutil
