// A client of the Docker Engine API over the engine's unix socket (libcurl).
//
// Thread safety: a client holds only its socket path; each call makes its own connection, so one
// client may be used from several threads at once. A pinger keeps its connection: one ping at a
// time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "error/error.hpp"

namespace corlen::infra {

// Which output a piece of a container's log came from.
enum class LogStream { stdin_, stdout_, stderr_, raw };

struct LogOptions {
    bool follow = false;
    bool stdout_ = true;
    bool stderr_ = true;
    std::int64_t since = 0;
    std::int64_t until = 0;  // 0: left out of the query
    bool timestamps = true;
    std::optional<std::uint64_t> tail = 100;  // absent: every line
};

class DockerClient {
  public:
    virtual ~DockerClient() = default;

    // Every call below fails with `Docker` carrying the client's text: for an error answer
    // "Docker responded with status code {status}: {engine message}", for a transport failure
    // the transport's description. Answers 200 to 299 and 304 are success. `container` is put
    // into the request path percent-encoded.

    [[nodiscard]] virtual error::Result<void> ping() = 0;
    // GET /containers/json?all=...: the engine's array of container summaries.
    [[nodiscard]] virtual error::Result<nlohmann::json> list_containers(bool all) = 0;
    [[nodiscard]] virtual error::Result<void> start_container(std::string_view container) = 0;
    [[nodiscard]] virtual error::Result<void> stop_container(std::string_view container,
                                                             int timeout_seconds) = 0;
    [[nodiscard]] virtual error::Result<void> restart_container(std::string_view container,
                                                                int timeout_seconds) = 0;
    // Streams the container's log to `on_chunk`, one call per frame of a multiplexed stream (the
    // 8-byte frame headers removed) or per piece of a raw stream, in arrival order, until the
    // engine ends the stream. Bytes are passed undecoded. A followed stream has no time-out: it
    // ends when the container stops, or when `on_chunk` throws, which is rethrown to the caller.
    // `on_chunk` is never called for the body of an error answer. A stream that ends inside a
    // frame, or holds a malformed one, fails with `Docker`.
    [[nodiscard]] virtual error::Result<void> container_logs(
        std::string_view container, const LogOptions& options,
        const std::function<void(LogStream, std::string_view)>& on_chunk) = 0;
    // GET /version: the engine's version object.
    [[nodiscard]] virtual error::Result<nlohmann::json> version() = 0;
};

// Pings the engine over one connection kept from ping to ping (made again when the engine has
// closed it), for a caller that pings often.
class DockerPinger {
  public:
    virtual ~DockerPinger() = default;
    // Fails as `DockerClient::ping`.
    [[nodiscard]] virtual error::Result<void> ping() = 0;
};

// The engine's socket: the path of `DOCKER_HOST` when it is "unix://PATH", "/var/run/docker.sock"
// when it is unset or empty. Any other address (tcp://, ssh://, a bare path) fails with `Docker`
// naming its scheme: the engine is reached only through a local socket, and another address is
// never silently replaced by the default one.
[[nodiscard]] error::Result<std::string> docker_socket_path();

// A client for `docker_socket_path()`. Fails with `Docker` when the address is unusable (not a
// local socket, an empty or over-long socket path). Connects nothing yet.
[[nodiscard]] error::Result<std::unique_ptr<DockerClient>> make_docker_client();

// A pinger for `docker_socket_path()`; fails as `make_docker_client`.
[[nodiscard]] error::Result<std::unique_ptr<DockerPinger>> make_docker_pinger();

}  // namespace corlen::infra
