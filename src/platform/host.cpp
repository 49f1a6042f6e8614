/*
 * Asks the system afresh at each call and turns a failed or unusable answer into a fixed fallback,
 * so callers have no error to handle.
 */
#include "platform/host.hpp"

#include <climits>
#include <cstring>
#include <vector>

#include <unistd.h>
#if defined(__APPLE__)
#include <sys/sysctl.h>
#endif

#include "infra/text.hpp"

namespace corlen::platform {

std::string host_name() {
    // Linux bounds the name by HOST_NAME_MAX; a name that fills the buffer may be cut.
    std::vector<char> buffer(256, '\0');
    // The call is given one byte less than the buffer, so the last stays zero and `strlen` ends
    // inside it even when a cut name comes without a terminator.
    if (::gethostname(buffer.data(), buffer.size() - 1) != 0) {
        return "unknown";
    }
    const std::string name(buffer.data(), std::strlen(buffer.data()));
    if (name.empty() || !infra::is_valid_utf8(name)) {
        return "unknown";
    }
    return name;
}

std::uint64_t physical_memory_bytes() {
#if defined(__APPLE__)
    std::uint64_t bytes = 0;
    std::size_t size = sizeof bytes;
    return ::sysctlbyname("hw.memsize", &bytes, &size, nullptr, 0) == 0 ? bytes : 0;
#else
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long page_size = ::sysconf(_SC_PAGESIZE);
    // `sysconf` answers -1 on failure, which the casts below would turn into a huge size.
    if (pages <= 0 || page_size <= 0) {
        return 0;
    }
    return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size);
#endif
}

unsigned logical_processor_count() {
    const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<unsigned>(online) : 1U;
}

}  // namespace corlen::platform
