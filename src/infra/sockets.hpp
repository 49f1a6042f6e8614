// What the system knows of a connected socket beyond what Asio tells.
#pragma once

#include <cstddef>
#include <optional>

namespace corlen::infra {

// Bytes written to `socket` that the peer has not yet acknowledged (sent or still queued): a
// fall means the peer is taking what was written. Absent when the system cannot tell.
[[nodiscard]] std::optional<std::size_t> unacknowledged_bytes(int socket);

}  // namespace corlen::infra
