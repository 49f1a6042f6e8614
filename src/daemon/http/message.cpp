#include "daemon/http/message.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <ctime>
#include <utility>

#include "infra/http_client.hpp"

namespace corlen::daemon::http {
namespace {

constexpr std::string_view k_crlf = "\r\n";
constexpr const char* k_bare_line_end = "bare carriage return or line feed";
// A chunk-size line with its extensions, and all trailer lines together, stay below these.
constexpr std::size_t k_max_chunk_line = 1024;
constexpr std::size_t k_max_trailer = 16 * 1024;

bool is_token_char(char c) {
    static constexpr std::string_view k_specials = "!#$%&'*+-.^_`|~";
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           k_specials.find(c) != std::string_view::npos;
}

bool is_token(std::string_view text) {
    return !text.empty() && std::ranges::all_of(text, is_token_char);
}

// Visible characters, blanks, tabs and bytes past ASCII; no other control character.
bool is_field_value(std::string_view text) {
    return std::ranges::all_of(text, [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte == '\t' || (byte >= 0x20 && byte != 0x7F);
    });
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
        return lower(x) == lower(y);
    });
}

std::string_view trim_blanks(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// Calls `on_item` with each non-empty, trimmed element of a comma-separated header value.
template <class F>
void for_each_list_item(std::string_view value, F on_item) {
    while (!value.empty()) {
        const auto comma = value.find(',');
        const std::string_view item = trim_blanks(value.substr(0, comma));
        if (!item.empty()) {
            on_item(item);
        }
        value = comma == std::string_view::npos ? std::string_view{} : value.substr(comma + 1);
    }
}

std::unexpected<HeadError> refuse(int status, std::string reason) {
    return std::unexpected(HeadError{status, std::move(reason)});
}

struct RequestLine {
    std::string_view method;
    std::string_view target;
    int minor_version = 1;
};

std::expected<RequestLine, HeadError> parse_request_line(std::string_view line) {
    const auto first_space = line.find(' ');
    const auto last_space = line.rfind(' ');
    if (first_space == std::string_view::npos || first_space == last_space) {
        return refuse(400, "malformed request line");
    }
    RequestLine parsed{line.substr(0, first_space),
                       line.substr(first_space + 1, last_space - first_space - 1)};
    const std::string_view version = line.substr(last_space + 1);
    if (!is_token(parsed.method)) {
        return refuse(400, "invalid method");
    }
    const bool printable = std::ranges::all_of(parsed.target, [](char c) {
        return static_cast<unsigned char>(c) > 0x20 && static_cast<unsigned char>(c) < 0x7F;
    });
    if (parsed.target.empty() || !printable) {
        return refuse(400, "invalid request target");
    }
    if (version == "HTTP/1.1" || version == "HTTP/1.0") {
        parsed.minor_version = version.back() - '0';
        return parsed;
    }
    const bool other_version = version.size() == 8 && version.starts_with("HTTP/") &&
                               std::isdigit(static_cast<unsigned char>(version[5])) != 0 &&
                               version[6] == '.' &&
                               std::isdigit(static_cast<unsigned char>(version[7])) != 0;
    return refuse(other_version ? 505 : 400,
                  other_version ? "HTTP version not supported" : "invalid HTTP version");
}

// Splits the target into path and query. Absolute form keeps only its path.
std::expected<void, HeadError> split_target(std::string_view target, std::string_view method,
                                            Request& request) {
    if (target == "*") {
        if (method != "OPTIONS") {
            return refuse(400, "invalid request target");
        }
        request.path = "*";
        return {};
    }
    for (const std::string_view scheme : {"http://", "https://"}) {
        if (target.size() > scheme.size() &&
            equals_ignoring_case(target.substr(0, scheme.size()), scheme)) {
            target.remove_prefix(scheme.size());
            const auto path_start = target.find_first_of("/?");
            target = path_start == std::string_view::npos ? "/" : target.substr(path_start);
            if (target.front() == '?') {
                request.path = "/";
                request.query = target.substr(1);
                return {};
            }
            break;
        }
    }
    if (target.front() != '/') {
        return refuse(400, "invalid request target");
    }
    const auto question = target.find('?');
    request.path = target.substr(0, question);
    if (question != std::string_view::npos) {
        request.query = target.substr(question + 1);
    }
    return {};
}

std::expected<void, HeadError> read_header_line(std::string_view line, Request& request) {
    if (line.front() == ' ' || line.front() == '\t') {
        return refuse(400, "folded header line");
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || !is_token(line.substr(0, colon))) {
        return refuse(400, "invalid header name");
    }
    const std::string_view value = trim_blanks(line.substr(colon + 1));
    if (!is_field_value(value)) {
        return refuse(400, "invalid header value");
    }
    if (request.headers.size() == k_max_headers) {
        return refuse(431, "too many header fields");
    }
    request.headers.push_back({std::string(line.substr(0, colon)), std::string(value)});
    return {};
}

std::expected<std::uint64_t, HeadError> parse_length(std::string_view text) {
    std::uint64_t length = 0;
    const auto [end, failure] = std::from_chars(text.data(), text.data() + text.size(), length);
    if (text.empty() || failure != std::errc{} || end != text.data() + text.size()) {
        return refuse(400, "invalid content-length");
    }
    return length;
}

// Characters of a host name or address other than letters and digits.
bool is_host_char(char c) {
    static constexpr std::string_view k_others = "-._~!$&'()*+,;=%";
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           k_others.find(c) != std::string_view::npos;
}

// "host", "host:port", "[IPv6]:port" or empty (a target without authority).
bool is_host_value(std::string_view value) {
    std::string_view port;
    if (value.starts_with('[')) {
        const auto close = value.find(']');
        if (close == std::string_view::npos ||
            !std::ranges::all_of(value.substr(1, close - 1),
                                 [](char c) { return c == ':' || is_host_char(c); })) {
            return false;
        }
        value.remove_prefix(close + 1);
        if (!value.empty() && value.front() != ':') {
            return false;
        }
        port = value.empty() ? value : value.substr(1);
    } else {
        const auto colon = value.find(':');
        if (colon != std::string_view::npos) {
            port = value.substr(colon + 1);
            value = value.substr(0, colon);
        }
        if (!std::ranges::all_of(value, is_host_char)) {
            return false;
        }
    }
    return std::ranges::all_of(port, [](char c) { return c >= '0' && c <= '9'; });
}

// Settles framing, persistence and expectation from the headers.
std::expected<void, HeadError> read_message_headers(int minor_version, RequestHead& head) {
    std::optional<std::uint64_t> length;
    std::vector<std::string_view> codings;
    bool close = false;
    bool keep_alive = false;
    const Header* host = nullptr;
    for (const Header& header : head.request.headers) {
        if (equals_ignoring_case(header.name, "host")) {
            if (host != nullptr) {
                return refuse(400, "more than one host header");
            }
            host = &header;
        } else if (equals_ignoring_case(header.name, "content-length")) {
            auto parsed = parse_length(header.value);
            if (!parsed) {
                return std::unexpected(parsed.error());
            }
            if (length && *length != *parsed) {
                return refuse(400, "conflicting content-length headers");
            }
            length = *parsed;
        } else if (equals_ignoring_case(header.name, "transfer-encoding")) {
            for_each_list_item(header.value,
                               [&](std::string_view item) { codings.push_back(item); });
        } else if (equals_ignoring_case(header.name, "connection")) {
            for_each_list_item(header.value, [&](std::string_view item) {
                close = close || equals_ignoring_case(item, "close");
                keep_alive = keep_alive || equals_ignoring_case(item, "keep-alive");
            });
        } else if (equals_ignoring_case(header.name, "expect")) {
            head.expect_continue =
                minor_version == 1 && equals_ignoring_case(header.value, "100-continue");
        }
    }
    head.keep_alive = !close && (minor_version == 1 || keep_alive);
    if (!codings.empty()) {
        if (length || minor_version == 0) {
            return refuse(400, "transfer-encoding not allowed here");
        }
        if (!equals_ignoring_case(codings.back(), "chunked")) {
            return refuse(400, "the last transfer coding is not chunked");
        }
        if (codings.size() > 1) {
            return refuse(501, "unsupported transfer coding");
        }
        head.framing = BodyFraming::chunked;
    } else if (length && *length > 0) {
        head.framing = BodyFraming::length;
        head.content_length = *length;
    }
    if (host == nullptr ? minor_version == 1 : !is_host_value(host->value)) {
        return refuse(400, host == nullptr ? "missing host header" : "invalid host header");
    }
    return {};
}

// The standard phrase; a status without one still needs a word in the status line.
std::string_view reason_phrase(int status) {
    const std::string_view phrase = infra::http_reason_phrase(status);
    return phrase.empty() ? std::string_view("Unknown") : phrase;
}

// The IMF-fixdate of this second, formatted once per second and thread.
std::string_view current_date() {
    thread_local std::time_t cached_second = -1;
    thread_local std::array<char, 64> text{};
    thread_local std::size_t length = 0;
    const std::time_t now = std::time(nullptr);
    if (now != cached_second) {
        std::tm utc{};
        gmtime_r(&now, &utc);
        length = std::strftime(text.data(), text.size(), "%a, %d %b %Y %H:%M:%S GMT", &utc);
        cached_second = now;
    }
    return {text.data(), length};
}

}  // namespace

std::optional<std::string_view> Request::header(std::string_view name) const {
    for (const Header& header : headers) {
        if (equals_ignoring_case(header.name, name)) {
            return header.value;
        }
    }
    return std::nullopt;
}

std::expected<std::optional<std::size_t>, HeadError> find_head_end(std::string_view bytes,
                                                                   std::size_t& scanned) {
    for (std::size_t i = scanned; i < bytes.size(); ++i) {
        if (bytes[i] == '\n') {
            if (i == 0 || bytes[i - 1] != '\r') {
                return refuse(400, k_bare_line_end);
            }
            if (i >= 3 && bytes[i - 2] == '\n' && bytes[i - 3] == '\r') {
                scanned = i + 1;
                return i + 1;
            }
        } else if (bytes[i] == '\r') {
            if (i + 1 == bytes.size()) {
                scanned = i;  // the next byte decides
                return std::nullopt;
            }
            if (bytes[i + 1] != '\n') {
                return refuse(400, k_bare_line_end);
            }
        }
    }
    scanned = bytes.size();
    return std::nullopt;
}

std::expected<RequestHead, HeadError> parse_request_head(std::string_view head) {
    if (!head.ends_with("\r\n\r\n")) {
        return refuse(400, "incomplete request head");
    }
    head.remove_suffix(2);
    // Takes the next line off `head`; its end is a CRLF, as the suffix above ensures.
    const auto next_line = [&head]() -> std::expected<std::string_view, HeadError> {
        const auto end = head.find(k_crlf);
        const std::string_view line = head.substr(0, end);
        head.remove_prefix(end + k_crlf.size());
        if (line.find_first_of("\r\n") != std::string_view::npos) {
            return refuse(400, k_bare_line_end);
        }
        return line;
    };
    const auto first = next_line();
    if (!first) {
        return std::unexpected(first.error());
    }
    if (first->empty()) {
        return refuse(400, "missing request line");
    }
    auto request_line = parse_request_line(*first);
    if (!request_line) {
        return std::unexpected(request_line.error());
    }
    RequestHead parsed;
    parsed.request.method = request_line->method;
    if (auto split = split_target(request_line->target, request_line->method, parsed.request);
        !split) {
        return std::unexpected(split.error());
    }
    parsed.request.headers.reserve(8);
    while (!head.empty()) {
        const auto line = next_line();
        if (!line) {
            return std::unexpected(line.error());
        }
        if (auto read = read_header_line(*line, parsed.request); !read) {
            return std::unexpected(read.error());
        }
    }
    if (auto settled = read_message_headers(request_line->minor_version, parsed); !settled) {
        return std::unexpected(settled.error());
    }
    return parsed;
}

void Response::add_header(std::string_view name, std::string_view value) {
    headers.push_back({std::string(name), std::string(value)});
}

std::optional<std::string_view> Response::header(std::string_view name) const {
    for (const Header& header : headers) {
        if (header.name == name) {
            return header.value;
        }
    }
    return std::nullopt;
}

Response text_response(int status, std::string body) {
    Response response{status, {}, std::move(body)};
    response.add_header("content-type", "text/plain; charset=utf-8");
    return response;
}

Response empty_response(int status) {
    return Response{status, {}, {}};
}

void serialize_response_head(const Response& response, std::size_t body_size, AfterAnswer after,
                             std::string& out) {
    const auto append_number = [&out](std::uint64_t number) {
        std::array<char, 24> digits{};
        const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), number).ptr;
        out.append(digits.data(), end);
    };
    out += "HTTP/1.1 ";
    append_number(static_cast<std::uint64_t>(std::clamp(response.status, 0, 999)));
    out += ' ';
    out += reason_phrase(response.status);
    out += k_crlf;
    for (const Header& header : response.headers) {
        out += header.name;
        out += ": ";
        out += header.value;
        out += k_crlf;
    }
    out += "content-length: ";
    append_number(body_size);
    out += k_crlf;
    if (after == AfterAnswer::close) {
        out += "connection: close\r\n";
    }
    out += "date: ";
    out += current_date();
    out += "\r\n\r\n";
}

std::string serialize_response(const Response& response, BodyPart part, AfterAnswer after) {
    std::string out;
    out.reserve(256 + response.body.size());
    serialize_response_head(response, response.body.size(), after, out);
    if (part == BodyPart::with_body) {
        out += response.body;
    }
    return out;
}

ChunkedDecoder::Status ChunkedDecoder::fail(std::string reason) {
    m_reason = std::move(reason);
    return Status::malformed;
}

ChunkedDecoder::Status ChunkedDecoder::feed(std::string_view& input, std::string& body,
                                            std::size_t limit) {
    while (!input.empty() && m_stage != Stage::done) {
        if (m_stage == Stage::data) {
            const auto take =
                static_cast<std::size_t>(std::min<std::uint64_t>(m_remaining, input.size()));
            body.append(input.substr(0, take));
            input.remove_prefix(take);
            m_remaining -= take;
            if (m_remaining == 0) {
                m_stage = Stage::data_end;
            }
            continue;
        }
        // The other stages read lines.
        const auto end = input.find('\n');
        m_line.append(input.substr(0, end));
        input.remove_prefix(end == std::string_view::npos ? input.size() : end + 1);
        // Added, not subtracted: the trailer's count may already be past its limit.
        const bool too_long = m_stage == Stage::trailer
                                  ? m_trailer_bytes + m_line.size() > k_max_trailer
                                  : m_line.size() > k_max_chunk_line;
        if (too_long) {
            return fail(m_stage == Stage::trailer ? "trailer too long"
                                                  : "chunk size line too long");
        }
        if (end == std::string_view::npos) {
            return Status::need_more;
        }
        if (!m_line.ends_with('\r')) {
            return fail("line without carriage return in chunked body");
        }
        m_line.pop_back();
        const std::string line = std::exchange(m_line, {});
        if (m_stage == Stage::data_end) {
            if (!line.empty()) {
                return fail("chunk data longer than its size");
            }
            m_stage = Stage::size_line;
        } else if (m_stage == Stage::size_line) {
            const std::string_view digits = std::string_view(line).substr(0, line.find(';'));
            std::uint64_t size = 0;
            const auto [last, failure] =
                std::from_chars(digits.data(), digits.data() + digits.size(), size, 16);
            if (digits.empty() || failure != std::errc{} || last != digits.data() + digits.size()) {
                return fail("invalid chunk size");
            }
            if (size > limit - body.size()) {
                return Status::too_large;
            }
            m_remaining = size;
            m_stage = size == 0 ? Stage::trailer : Stage::data;
        } else if (m_stage == Stage::trailer) {
            m_trailer_bytes += line.size() + 2;
            if (line.empty()) {
                m_stage = Stage::done;
                return Status::done;
            }
        }
    }
    return m_stage == Stage::done ? Status::done : Status::need_more;
}

}  // namespace corlen::daemon::http
