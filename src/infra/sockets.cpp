#include "infra/sockets.hpp"

#include <sys/ioctl.h>
#include <sys/socket.h>

#if defined(__linux__)
#include <linux/sockios.h>
#endif

namespace corlen::infra {

std::optional<std::size_t> unacknowledged_bytes(int socket) {
    int bytes = 0;
#if defined(__linux__)
    if (::ioctl(socket, SIOCOUTQ, &bytes) != 0) {
        return std::nullopt;
    }
#elif defined(SO_NWRITE)
    socklen_t size = sizeof bytes;
    if (::getsockopt(socket, SOL_SOCKET, SO_NWRITE, &bytes, &size) != 0) {
        return std::nullopt;
    }
#else
    return std::nullopt;
#endif
    return bytes < 0 ? std::nullopt : std::optional<std::size_t>(static_cast<std::size_t>(bytes));
}

}  // namespace corlen::infra
