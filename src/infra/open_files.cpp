/*
 * Reads the process's descriptor limits, picks the highest soft limit the platform accepts, and
 * sets it only when that is an increase.
 */
#include "infra/open_files.hpp"

#include <cerrno>
#include <climits>
#include <system_error>

#include <sys/resource.h>

#include "infra/logging.hpp"

namespace corlen::infra {

std::uint64_t raise_open_file_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        // Zero means the limit could not be read; nothing is logged.
        return 0;
    }
    rlim_t wanted = limit.rlim_max;
#ifdef OPEN_MAX
    // macOS takes no soft limit past OPEN_MAX, whatever the hard limit says.
    if (wanted == RLIM_INFINITY || wanted > OPEN_MAX) {
        wanted = OPEN_MAX;
    }
#endif
    if (limit.rlim_cur >= wanted) {
        return limit.rlim_cur;
    }
    // The hard limit goes back unchanged, because an unprivileged process that lowers it cannot
    // raise it again.
    const rlimit raised{wanted, limit.rlim_max};
    if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) {
        log::warn(log::k_program_target, "Cannot raise the open-file limit from {} to {}: {}",
                  limit.rlim_cur, wanted, std::error_code(errno, std::system_category()).message());
        return limit.rlim_cur;
    }
    return wanted;
}

}  // namespace corlen::infra
