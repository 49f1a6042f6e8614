// A stand-in for the machine's Docker engine in the systemd container of the Debian set-up test,
// where no real engine can run: it listens where docker.io's engine does, with the socket's owner
// and mode that package gives it (root and the group docker, 0660), and answers the requests the
// prerequisite check and the broker step send: the engine's version and an empty container list.
// Anything else gets a 404. Each connection gets one answer and is closed.
//
//   setup_engine_standin SOCKET GROUP    (built by tests/setup)
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

std::string response(std::string_view request) {
    const std::size_t line_end = request.find("\r\n");
    const std::string_view line = request.substr(0, line_end);
    std::string status = "200 OK";
    std::string body;
    if (line.starts_with("GET ") && line.find("/version ") != std::string_view::npos) {
        body = R"({"Version":"20.10.24+dfsg1","ApiVersion":"1.41","Os":"linux"})";
    } else if (line.starts_with("GET ") && line.find("/containers/json") != std::string_view::npos) {
        body = "[]";
    } else if (line.find("/_ping ") != std::string_view::npos) {
        body = "OK";
    } else {
        status = "404 Not Found";
        body = R"({"message":"page not found"})";
    }
    return "HTTP/1.1 " + status + "\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

void answer(int connection) {
    std::string request;
    char buffer[4096];
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
        const ssize_t got = ::read(connection, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return;
        }
        request.append(buffer, static_cast<std::size_t>(got));
    }
    const std::string text = response(request);
    for (std::size_t done = 0; done < text.size();) {
        const ssize_t written = ::write(connection, text.data() + done, text.size() - done);
        if (written <= 0) {
            return;
        }
        done += static_cast<std::size_t>(written);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fputs("usage: setup_engine_standin SOCKET GROUP\n", stderr);
        return 2;
    }
    const group* docker = ::getgrnam(argv[2]);
    sockaddr_un address{};
    if (docker == nullptr || std::strlen(argv[1]) >= sizeof(address.sun_path)) {
        std::fprintf(stderr, "no group %s, or socket path too long\n", argv[2]);
        return 2;
    }
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, argv[1]);
    ::unlink(argv[1]);
    // Never reachable by others, not even between the socket's making and its owner's change.
    ::umask(0117);
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0 ||
        ::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::chown(argv[1], 0, docker->gr_gid) != 0 || ::chmod(argv[1], 0660) != 0 ||
        ::listen(listener, 64) != 0) {
        std::perror(argv[1]);
        return 1;
    }
    while (true) {
        const int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) {
            if (errno == EINTR || errno == ECONNABORTED) {
                continue;
            }
            std::perror("accept");
            return 1;
        }
        answer(connection);
        ::close(connection);
    }
}
