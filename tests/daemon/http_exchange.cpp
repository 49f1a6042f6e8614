/*
 * Opens plain TCP connections to loopback, writes raw bytes, and turns what comes back into a
 * Reply. request() strings the pieces together for one exchange: connect_loopback, send_all,
 * read_to_end, parse_reply. read_reply instead serves connections that carry several answers, with
 * the caller's buffer holding the bytes between calls. delivered and read_by_peer poll kernel
 * state to tell how far sent bytes have got. Waits are bounded by a steady-clock deadline fixed
 * once at entry, so slow partial reads cannot stretch a timeout.
 */
#include "daemon/http_exchange.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace corlen::testutil {
namespace {

using Clock = std::chrono::steady_clock;

std::string lower(std::string_view text) {
    std::string out(text);
    // Taking unsigned char matters: tolower is undefined for negative values, which a plain char
    // holds for bytes above 127.
    std::ranges::transform(out, out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

// Appends what arrives within the time left; false when the peer closed or time ran out.
bool read_some(int fd, std::string& into, Clock::time_point deadline) {
    // The cast drops fractions, so less than one millisecond left counts as 0 and ends the read.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd waiting{fd, POLLIN, 0};
    // The time check must come before poll, because poll takes a negative timeout as "wait
    // forever".
    if (left.count() <= 0 || ::poll(&waiting, 1, static_cast<int>(left.count())) <= 0) {
        return false;
    }
    char chunk[16384];
    const ssize_t count = ::recv(fd, chunk, sizeof chunk, 0);
    // recv gives 0 when the peer has closed and -1 on an error; callers see both as the end of
    // input.
    if (count <= 0) {
        return false;
    }
    into.append(chunk, static_cast<std::size_t>(count));
    return true;
}

}  // namespace

std::optional<std::string> Reply::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (key == name) {
            return value;
        }
    }
    return std::nullopt;
}

infra::UniqueFd connect_loopback(std::uint16_t port, const char* from) {
    infra::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) {
        throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    }
    if (from != nullptr) {
        // The port stays 0, so the kernel picks a free one and only the source address is fixed.
        sockaddr_in local{};
        local.sin_family = AF_INET;
        if (::inet_pton(AF_INET, from, &local.sin_addr) != 1 ||
            ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
            throw std::runtime_error(std::string("bind to ") + from + ": " + std::strerror(errno));
        }
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        throw std::runtime_error(std::string("connect: ") + std::strerror(errno));
    }
    return fd;
}

bool accepts_connections(std::uint16_t port) {
    try {
        // The returned descriptor is dropped at once, so the server sees a connection that opens
        // and closes without a byte.
        static_cast<void>(connect_loopback(port));
        return true;
    } catch (const std::runtime_error&) {
        return false;
    }
}

void send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error, thrown below,
        // instead of a SIGPIPE that would kill the test process.
        const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent <= 0) {
            throw std::runtime_error(std::string("send: ") + std::strerror(errno));
        }
        // send may take only part of the bytes; the loop goes on with the rest.
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
}

bool delivered(int fd, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
        int unacknowledged = 0;
        // SIOCOUTQ counts the bytes still in the send queue, unsent or unacknowledged, so 0 means
        // the peer's kernel has them all.
        if (::ioctl(fd, SIOCOUTQ, &unacknowledged) == 0 && unacknowledged == 0) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

bool read_by_peer(int fd, std::chrono::milliseconds timeout) {
    sockaddr_in local{};
    sockaddr_in peer{};
    socklen_t size = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size) != 0) {
        return false;
    }
    // getsockname overwrote size with the length it wrote, so it is set again before the next
    // call.
    size = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) != 0) {
        return false;
    }
    // The peer's socket, as /proc/net/tcp writes it ("0100007F:1F90"): its address is our peer
    // address, its remote one ours.
    const auto key = [](const sockaddr_in& address) {
        char text[32];
        std::snprintf(text, sizeof text, "%08X:%04X", address.sin_addr.s_addr,
                      static_cast<unsigned>(ntohs(address.sin_port)));
        return std::string(text);
    };
    const std::string wanted = key(peer) + " " + key(local);
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
        int unacknowledged = 0;
        // Our own queue must be empty first: bytes still on the way are not yet in the peer's
        // receive queue, so an empty one would prove nothing.
        if (::ioctl(fd, SIOCOUTQ, &unacknowledged) == 0 && unacknowledged == 0) {
            std::ifstream table("/proc/net/tcp");
            std::string line;
            while (std::getline(table, line)) {
                // "  sl  local_address rem_address   st tx_queue rx_queue ..."
                std::istringstream fields(line);
                std::string slot, here, there, state, queues;
                fields >> slot >> here >> there >> state >> queues;
                // The fifth field is "tx:rx" in hexadecimal, so this ending means that no received
                // byte waits to be read.
                if (here + " " + there == wanted && queues.ends_with(":00000000")) {
                    return true;
                }
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

std::string read_to_end(int fd, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    std::string received;
    while (read_some(fd, received, deadline)) {
    }
    return received;
}

Reply parse_reply(std::string_view raw) {
    Reply reply;
    const auto head_end = raw.find("\r\n\r\n");
    // "HTTP/1.1 200" is 12 characters long, with the status code at positions 9 to 11.
    if (raw.size() < 12 || head_end == std::string_view::npos) {
        throw std::runtime_error("no complete answer in: " + std::string(raw.substr(0, 200)));
    }
    reply.status = std::stoi(std::string(raw.substr(9, 3)));
    std::string_view lines = raw.substr(0, head_end);
    lines.remove_prefix(std::min(lines.size(), lines.find("\r\n") + 2));
    while (!lines.empty()) {
        const auto end = lines.find("\r\n");
        const std::string_view line = lines.substr(0, end);
        const auto colon = line.find(':');
        std::string_view value = line.substr(colon + 1);
        // A value that is empty or all spaces gives npos here; min then removes the whole view and
        // leaves an empty value.
        value.remove_prefix(std::min(value.size(), value.find_first_not_of(' ')));
        reply.headers.emplace_back(lower(line.substr(0, colon)), std::string(value));
        // The last header line has no line end, since the head was cut before the blank line, so
        // it uses up the rest and ends the loop.
        lines.remove_prefix(end == std::string_view::npos ? lines.size() : end + 2);
    }
    reply.body = raw.substr(head_end + 4);
    if (const auto length = reply.header("content-length")) {
        // Bytes past content-length are dropped, while a body that came up short is kept as it is,
        // without an error.
        reply.body.resize(std::min(reply.body.size(), std::stoul(*length)));
    }
    return reply;
}

std::optional<Reply> read_reply(int fd, std::string& pending, bool head_only,
                                std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    // An earlier call may have left a whole head in pending, in which case nothing is read here.
    while (pending.find("\r\n\r\n") == std::string::npos) {
        if (!read_some(fd, pending, deadline)) {
            return std::nullopt;
        }
    }
    const std::size_t head_size = pending.find("\r\n\r\n") + 4;
    Reply reply = parse_reply(pending.substr(0, head_size));
    const std::size_t length =
        head_only ? 0 : std::stoul(reply.header("content-length").value_or("0"));
    while (pending.size() < head_size + length) {
        if (!read_some(fd, pending, deadline)) {
            return std::nullopt;
        }
    }
    reply.body = pending.substr(head_size, length);
    // Only this answer is removed, so the next one starts at the front of pending. On the failing
    // returns above, what has arrived stays there.
    pending.erase(0, head_size + length);
    return reply;
}

Reply request(std::uint16_t port, std::string_view method, std::string_view target,
              const Headers& headers, const std::optional<std::string>& body,
              std::chrono::milliseconds timeout, const char* from) {
    // "connection: close" asks the daemon to close after answering, which is what ends read_to_end
    // before its timeout.
    std::string raw = std::string(method) + " " + std::string(target) +
                      " HTTP/1.1\r\nhost: 127.0.0.1\r\nconnection: close\r\n";
    for (const auto& [name, value] : headers) {
        raw += name + ": " + value + "\r\n";
    }
    if (body) {
        raw += "content-length: " + std::to_string(body->size()) + "\r\n";
    }
    raw += "\r\n";
    const infra::UniqueFd fd = connect_loopback(port, from);
    send_all(fd.get(), raw);
    if (body) {
        send_all(fd.get(), *body);
    }
    const std::string answer = read_to_end(fd.get(), timeout);
    // When nothing arrived in time the answer is empty, and parse_reply throws.
    return parse_reply(answer);
}

}  // namespace corlen::testutil
