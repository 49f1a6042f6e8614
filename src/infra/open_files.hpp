// The process's budget of open files.
#pragma once

#include <cstdint>

namespace corlen::infra {

// Raises the soft limit on open files to the hard limit (the system's own cap where the hard
// limit is unlimited) and returns the soft limit then in force. A limit that cannot be raised
// stays as it was, with a warning in the log.
[[nodiscard]] std::uint64_t raise_open_file_limit();

}  // namespace corlen::infra
