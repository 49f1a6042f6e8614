// HTTP/1.1 messages of the daemon's API: the request head reader, the chunked body decoder and the
// answer writer. Strict by design: whatever two readers could take in two ways (bare line feeds,
// folded lines, a length beside a chunked coding, differing lengths) is refused.
//
// Pure functions and plain values; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corlen::daemon::http {

struct Header {
    std::string name;  // as received; answers use lower case
    std::string value;
};

struct Request {
    std::string method;  // case-sensitive token: "GET"
    std::string path;    // the target's path, still percent-encoded: "/api/services/a%20b/logs"
    std::string query;   // after the first "?", without it; empty when none
    std::vector<Header> headers;

    // The value of the first header named `name` (letter case ignored); absent when none. The view
    // points into the request.
    [[nodiscard]] std::optional<std::string_view> header(std::string_view name) const;
};

enum class BodyFraming { none, length, chunked };

struct RequestHead {
    Request request;
    BodyFraming framing = BodyFraming::none;
    std::uint64_t content_length = 0;  // with `BodyFraming::length`
    bool keep_alive = true;            // HTTP/1.1 without "close", or HTTP/1.0 with "keep-alive"
    bool expect_continue = false;      // "Expect: 100-continue" on HTTP/1.1
};

// A head that cannot be served: the status to answer (400, 431, 501 or 505) and why.
struct HeadError {
    int status = 400;
    std::string reason;
};

// At most this many header lines in one head; more get 431.
inline constexpr std::size_t k_max_headers = 100;

// Where the head at the start of `bytes` ends (the offset just past its empty line), looking on
// from `scanned`, which it moves past what it has judged; absent while the end has not arrived.
// A line feed without a carriage return before it, or a carriage return followed by anything but
// a line feed, is refused (400) as soon as it arrives: such a head would never end.
[[nodiscard]] std::expected<std::optional<std::size_t>, HeadError> find_head_end(
    std::string_view bytes, std::size_t& scanned);

// Reads `head`: the request line and the header lines, each ending in CRLF, then the empty line.
// The target is the origin form ("/path?query"), the absolute form ("http://host/path", reduced to
// its path and query) or "*". An HTTP/1.1 request has one "host" header, any request at most one,
// and its value is a host name or address with an optional port (or empty).
[[nodiscard]] std::expected<RequestHead, HeadError> parse_request_head(std::string_view head);

struct Response {
    int status = 200;
    std::vector<Header> headers;  // lower-case names; content-length and date are added on writing
    std::string body;

    void add_header(std::string_view name, std::string_view value);
    // The value of the first header named `name` (exact name); absent when none.
    [[nodiscard]] std::optional<std::string_view> header(std::string_view name) const;
};

// An answer with `body` as plain UTF-8 text.
[[nodiscard]] Response text_response(int status, std::string body);
// An answer without body or content type.
[[nodiscard]] Response empty_response(int status);

enum class BodyPart { with_body, head_only };
enum class AfterAnswer { keep_open, close };

// The answer's bytes: status line, headers with "content-length" (the body's length also when
// `head_only`), "date" and, with `AfterAnswer::close`, "connection: close"; then the body.
[[nodiscard]] std::string serialize_response(const Response& response, BodyPart part,
                                             AfterAnswer after);

// Appends to `out` the head of the answer that `serialize_response` writes, for a body of
// `body_size` bytes; the body follows it unchanged.
void serialize_response_head(const Response& response, std::size_t body_size, AfterAnswer after,
                             std::string& out);

// "HTTP/1.1 100 Continue" and its empty line.
inline constexpr std::string_view k_continue = "HTTP/1.1 100 Continue\r\n\r\n";

// Decodes a chunked body as its bytes arrive.
class ChunkedDecoder {
  public:
    enum class Status { need_more, done, too_large, malformed };

    // Takes what it can from the front of `input` (removing it) and appends the data to `body`,
    // which may not grow past `limit` bytes. After `done`, `input` starts with what follows the
    // body; after `too_large` or `malformed` the rest of the stream is unusable.
    [[nodiscard]] Status feed(std::string_view& input, std::string& body, std::size_t limit);

    // Why the body was refused, after `malformed`.
    [[nodiscard]] const std::string& reason() const { return m_reason; }

  private:
    enum class Stage { size_line, data, data_end, trailer, done };
    Status fail(std::string reason);

    Stage m_stage = Stage::size_line;
    std::string m_line;  // the size or trailer line read so far
    std::uint64_t m_remaining = 0;
    std::size_t m_trailer_bytes = 0;
    std::string m_reason;
};

}  // namespace corlen::daemon::http
