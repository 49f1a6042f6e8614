#include "infra/docker_client.hpp"

#include <array>
#include <cstdlib>
#include <utility>

#include <fmt/format.h>
#include <sys/un.h>

#include "infra/curl_support.hpp"
#include "infra/text.hpp"

namespace corlen::infra {
namespace {

using namespace std::chrono_literals;
using error::AppError;
using error::Result;
using OnChunk = std::function<void(LogStream, std::string_view)>;

constexpr std::string_view k_default_socket = "/var/run/docker.sock";
constexpr std::string_view k_unix_scheme = "unix://";
// The API version of Docker 20.10, which newer engines still serve.
constexpr std::string_view k_api_base = "http://localhost/v1.41";

constexpr auto k_connect_timeout = 5s;
constexpr auto k_ping_timeout = 10s;
constexpr auto k_version_timeout = 10s;
constexpr auto k_list_timeout = 30s;
constexpr auto k_start_timeout = 60s;
// Added to the seconds the engine waits before it kills the container.
constexpr auto k_stop_margin = 60s;
constexpr auto k_logs_timeout = 120s;
constexpr auto k_no_timeout = 0ms;

constexpr std::size_t k_frame_header_size = 8;
constexpr std::string_view k_multiplexed_type = "application/vnd.docker.multiplexed-stream";
constexpr std::string_view k_raw_type = "application/vnd.docker.raw-stream";

AppError docker_error(std::string message) {
    return error::Docker{std::move(message)};
}

bool is_success(long status) {
    return (status >= 200 && status <= 299) || status == 304;
}

std::string_view bool_text(bool value) {
    return value ? "true" : "false";
}

// "Docker responded with status code 404: No such container: x". The engine puts its reason in
// a JSON object's "message"; anything else is shown as it came, less the white space at its ends.
std::string status_error_text(long status, std::string_view body) {
    std::string message;
    const auto json = nlohmann::json::parse(body, nullptr, false);
    if (json.is_object() && json.contains("message") && json["message"].is_string()) {
        message = json["message"].get<std::string>();
    } else {
        message = trim(body);
    }
    return fmt::format("Docker responded with status code {}: {}", status, message);
}

enum class Method { get, post };

struct Request {
    Method method = Method::get;
    std::string target;                                // path and query below the API version
    std::chrono::milliseconds timeout = k_no_timeout;  // for the whole exchange; zero: none
};

Result<curl::Easy> new_transfer() {
    curl::Easy handle = curl::new_easy();
    if (!handle) {
        return std::unexpected(docker_error("cannot create a transfer to the Docker engine"));
    }
    return handle;
}

// Sends `request` to the engine's socket on `curl` (on the connection it keeps from an earlier
// transfer, or a new one) and hands the body of a success answer to `sink`. Rethrows what `sink`
// throws.
Result<void> perform_on(CURL* curl, const std::string& socket_path, const Request& request,
                        const curl::BodySink& sink) {
    const std::string url = std::string(k_api_base) + request.target;
    curl_easy_setopt(curl, CURLOPT_UNIX_SOCKET_PATH, socket_path.c_str());
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    if (request.method == Method::post) {
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, "");
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, 0L);
    }
    // The target is sent exactly as built, dot segments included (curl would resolve them to
    // another path): a name of ".." reaches the engine as is, which answers it with a redirect
    // that is never followed. The socket is local, so no proxy applies.
    curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(curl, CURLOPT_PROXY, "");
    curl::set_timeouts(curl, k_connect_timeout, request.timeout);

    curl::Transfer transfer = curl::perform(curl, is_success, sink);
    if (transfer.sink_error) {
        return std::unexpected(std::move(*transfer.sink_error));
    }
    if (transfer.status != 0 && !is_success(transfer.status)) {
        return std::unexpected(
            docker_error(status_error_text(transfer.status, transfer.error_body)));
    }
    if (transfer.code != CURLE_OK) {
        return std::unexpected(docker_error(std::move(transfer.failure)));
    }
    return {};
}

// As `perform_on`, on a fresh connection.
Result<void> perform(const std::string& socket_path, const Request& request,
                     const curl::BodySink& sink) {
    auto handle = new_transfer();
    if (!handle) {
        return std::unexpected(std::move(handle.error()));
    }
    return perform_on(handle->get(), socket_path, request, sink);
}

Result<std::string> perform_for_body(const std::string& socket_path, const Request& request) {
    std::string body;
    auto done = perform(socket_path, request, curl::collect_into(body));
    if (!done) {
        return std::unexpected(std::move(done.error()));
    }
    return body;
}

Result<void> without_body(Result<std::string> body) {
    if (!body) {
        return std::unexpected(std::move(body.error()));
    }
    return {};
}

Result<nlohmann::json> perform_for_json(const std::string& socket_path, const Request& request) {
    auto body = perform_for_body(socket_path, request);
    if (!body) {
        return std::unexpected(std::move(body.error()));
    }
    auto json = nlohmann::json::parse(*body, nullptr, false);
    if (json.is_discarded()) {
        return std::unexpected(docker_error(
            fmt::format("Docker sent a body that is not JSON for {}", request.target)));
    }
    return json;
}

// Splits a log stream into the chunks `on_chunk` gets. Without a TTY the engine multiplexes
// stdout and stderr into frames; with one it sends the bytes as they are. Newer engines say
// which in the content type; 20.10 sends none, so then the opening bytes decide: a multiplexed
// stream opens with a frame header (a stream byte 0 to 2, then three zero bytes).
class LogDemultiplexer {
  public:
    explicit LogDemultiplexer(const OnChunk& on_chunk) : m_on_chunk(on_chunk) {}

    [[nodiscard]] Result<void> feed(std::string_view content_type, std::string_view bytes) {
        if (m_format == Format::undecided) {
            m_format = format_of(content_type);
        }
        if (m_format != Format::undecided) {
            return consume(bytes);
        }
        m_pending.append(bytes);
        m_format = sniff(m_pending);
        if (m_format == Format::undecided) {
            return {};
        }
        const std::string opening = std::exchange(m_pending, {});
        return consume(opening);
    }

    // At the end of the stream.
    [[nodiscard]] Result<void> finish() {
        if (m_format == Format::undecided && !m_pending.empty()) {
            // Too short to be a frame header, so either a cut frame or a short raw stream.
            if (could_open_frame(m_pending)) {
                return std::unexpected(cut_frame_error());
            }
            m_on_chunk(LogStream::raw, m_pending);
        } else if (m_format == Format::multiplexed && !m_pending.empty()) {
            return std::unexpected(cut_frame_error());
        }
        return {};
    }

  private:
    enum class Format { undecided, multiplexed, raw };

    static Format format_of(std::string_view content_type) {
        if (content_type.starts_with(k_multiplexed_type)) {
            return Format::multiplexed;
        }
        if (content_type.starts_with(k_raw_type)) {
            return Format::raw;
        }
        return Format::undecided;
    }

    // True while `bytes` (fewer than four) agree with the start of a frame header.
    static bool could_open_frame(std::string_view bytes) {
        for (std::size_t i = 0; i < bytes.size() && i < 4; ++i) {
            const auto byte = static_cast<unsigned char>(bytes[i]);
            if (i == 0 ? byte > 2 : byte != 0) {
                return false;
            }
        }
        return true;
    }

    static Format sniff(std::string_view opening) {
        if (!could_open_frame(opening)) {
            return Format::raw;
        }
        return opening.size() >= 4 ? Format::multiplexed : Format::undecided;
    }

    static AppError cut_frame_error() {
        return docker_error("the Docker log stream ended in the middle of a frame");
    }

    [[nodiscard]] Result<void> consume(std::string_view bytes) {
        if (m_format == Format::raw) {
            if (!bytes.empty()) {
                m_on_chunk(LogStream::raw, bytes);
            }
            return {};
        }
        for (;;) {
            if (m_pending.size() < k_frame_header_size) {
                take(bytes, k_frame_header_size - m_pending.size());
                if (m_pending.size() < k_frame_header_size) {
                    return {};
                }
                auto header = read_header();
                if (!header) {
                    return header;
                }
            }
            take(bytes, k_frame_header_size + m_frame_size - m_pending.size());
            if (m_pending.size() < k_frame_header_size + m_frame_size) {
                return {};
            }
            auto delivered = deliver_frame();
            if (!delivered || bytes.empty()) {
                return delivered;
            }
        }
    }

    void take(std::string_view& bytes, std::size_t count) {
        const std::size_t taken = std::min(count, bytes.size());
        m_pending.append(bytes.substr(0, taken));
        bytes.remove_prefix(taken);
    }

    [[nodiscard]] Result<void> read_header() {
        const auto byte = [this](std::size_t i) {
            return static_cast<unsigned char>(m_pending[i]);
        };
        // Stream 3 carries an error of the engine's in newer API versions.
        if (byte(0) > 3 || byte(1) != 0 || byte(2) != 0 || byte(3) != 0) {
            return std::unexpected(docker_error("the Docker log stream has a malformed frame"));
        }
        m_frame_size = (std::size_t{byte(4)} << 24) | (std::size_t{byte(5)} << 16) |
                       (std::size_t{byte(6)} << 8) | std::size_t{byte(7)};
        return {};
    }

    [[nodiscard]] Result<void> deliver_frame() {
        const auto stream = static_cast<unsigned char>(m_pending[0]);
        const std::string_view payload = std::string_view(m_pending).substr(k_frame_header_size);
        if (stream == 3) {
            return std::unexpected(docker_error(std::string(payload)));
        }
        static constexpr std::array k_streams{LogStream::stdin_, LogStream::stdout_,
                                              LogStream::stderr_};
        if (!payload.empty()) {
            m_on_chunk(k_streams[stream], payload);
        }
        m_pending.clear();
        return {};
    }

    const OnChunk& m_on_chunk;
    Format m_format = Format::undecided;
    std::string m_pending;  // the opening bytes while undecided, then the current frame so far
    std::size_t m_frame_size = 0;
};

std::string logs_target(std::string_view container, const LogOptions& options) {
    std::string target =
        fmt::format("/containers/{}/logs?follow={}&stdout={}&stderr={}&since={}",
                    percent_encode(container), bool_text(options.follow),
                    bool_text(options.stdout_), bool_text(options.stderr_), options.since);
    if (options.until != 0) {
        target += fmt::format("&until={}", options.until);
    }
    target += fmt::format("&timestamps={}&tail={}", bool_text(options.timestamps),
                          options.tail ? std::to_string(*options.tail) : std::string("all"));
    return target;
}

class CurlDockerClient final : public DockerClient {
  public:
    explicit CurlDockerClient(std::string socket_path) : m_socket_path(std::move(socket_path)) {}

    Result<void> ping() override {
        return without_body(
            perform_for_body(m_socket_path, {Method::get, "/_ping", k_ping_timeout}));
    }

    Result<nlohmann::json> list_containers(bool all) override {
        const std::string target = fmt::format("/containers/json?all={}", bool_text(all));
        auto json = perform_for_json(m_socket_path, {Method::get, target, k_list_timeout});
        if (json && !json->is_array()) {
            return std::unexpected(docker_error("Docker's container list is not a JSON array"));
        }
        return json;
    }

    Result<void> start_container(std::string_view container) override {
        const std::string target = fmt::format("/containers/{}/start", percent_encode(container));
        return without_body(
            perform_for_body(m_socket_path, {Method::post, target, k_start_timeout}));
    }

    Result<void> stop_container(std::string_view container, int timeout_seconds) override {
        return stop_or_restart("stop", container, timeout_seconds);
    }

    Result<void> restart_container(std::string_view container, int timeout_seconds) override {
        return stop_or_restart("restart", container, timeout_seconds);
    }

    Result<void> container_logs(std::string_view container, const LogOptions& options,
                                const OnChunk& on_chunk) override {
        LogDemultiplexer demultiplexer(on_chunk);
        const curl::BodySink sink = [&demultiplexer](std::string_view content_type,
                                                     std::string_view chunk) {
            return demultiplexer.feed(content_type, chunk);
        };
        const Request request{Method::get, logs_target(container, options),
                              options.follow ? k_no_timeout : k_logs_timeout};
        auto done = perform(m_socket_path, request, sink);
        if (!done) {
            return done;
        }
        return demultiplexer.finish();
    }

    Result<nlohmann::json> version() override {
        return perform_for_json(m_socket_path, {Method::get, "/version", k_version_timeout});
    }

  private:
    Result<void> stop_or_restart(std::string_view action, std::string_view container,
                                 int timeout_seconds) {
        const std::string target = fmt::format("/containers/{}/{}?t={}", percent_encode(container),
                                               action, timeout_seconds);
        const auto timeout = std::chrono::seconds(std::max(timeout_seconds, 0)) + k_stop_margin;
        return without_body(perform_for_body(
            m_socket_path, {Method::post, target,
                            std::chrono::duration_cast<std::chrono::milliseconds>(timeout)}));
    }

    // Constant after construction.
    const std::string m_socket_path;
};

class KeptPinger final : public DockerPinger {
  public:
    KeptPinger(std::string socket_path, curl::Easy handle)
        : m_socket_path(std::move(socket_path)), m_handle(std::move(handle)) {}

    Result<void> ping() override {
        std::string ignored;
        return perform_on(m_handle.get(), m_socket_path, {Method::get, "/_ping", k_ping_timeout},
                          curl::collect_into(ignored));
    }

  private:
    const std::string m_socket_path;
    curl::Easy m_handle;  // keeps the connection between pings
};

// The socket path of `docker_socket_path()`, checked for use.
Result<std::string> usable_socket_path() {
    auto path = docker_socket_path();
    if (!path) {
        return path;
    }
    if (path->empty()) {
        return std::unexpected(docker_error("the Docker socket path is empty"));
    }
    // sockaddr_un holds the path with its terminating NUL.
    constexpr std::size_t k_max_path = sizeof(sockaddr_un::sun_path) - 1;
    if (path->size() > k_max_path) {
        return std::unexpected(docker_error(
            fmt::format("the Docker socket path is longer than {} bytes: {}", k_max_path, *path)));
    }
    return path;
}

}  // namespace

Result<std::string> docker_socket_path() {
    const char* variable = std::getenv("DOCKER_HOST");
    const std::string_view host = variable != nullptr ? variable : "";
    if (host.empty()) {
        return std::string(k_default_socket);
    }
    if (host.starts_with(k_unix_scheme)) {
        return std::string(host.substr(k_unix_scheme.size()));
    }
    const auto scheme_end = host.find("://");
    // Only the scheme is named: the rest of an address can hold a user name or a password.
    return std::unexpected(docker_error(
        scheme_end == std::string_view::npos
            ? std::string(
                  "DOCKER_HOST must be a local socket address (unix:///path/to/docker.sock)")
            : fmt::format("DOCKER_HOST names a {}:// address, which is not supported: the Docker "
                          "engine is reached only through a local socket (unix:///path/to/"
                          "docker.sock)",
                          escape_control_characters(host.substr(0, scheme_end)))));
}

Result<std::unique_ptr<DockerClient>> make_docker_client() {
    auto path = usable_socket_path();
    if (!path) {
        return std::unexpected(std::move(path.error()));
    }
    return std::make_unique<CurlDockerClient>(std::move(*path));
}

Result<std::unique_ptr<DockerPinger>> make_docker_pinger() {
    auto path = usable_socket_path();
    if (!path) {
        return std::unexpected(std::move(path.error()));
    }
    auto handle = new_transfer();
    if (!handle) {
        return std::unexpected(std::move(handle.error()));
    }
    return std::make_unique<KeptPinger>(std::move(*path), std::move(*handle));
}

}  // namespace corlen::infra
