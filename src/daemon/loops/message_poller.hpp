// The inbox poller: every 60 s it reads the hospital's inbox and notes each unread message in the
// daemon's log, once per daemon run. It marks nothing read and acts on nothing.
//
// Thread safety: a seen set belongs to one loop; the functions keep no other state.
#pragma once

#include <chrono>
#include <cstddef>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/loops/loop.hpp"
#include "daemon/loops/state_log.hpp"

namespace corlen::daemon {

inline constexpr std::chrono::seconds k_message_poll_period{60};
// The newest messages each pass reads.
inline constexpr std::uint32_t k_message_poll_limit = 50;

struct PollerPass {
    enum class End {
        no_config,         // the configuration could not be read
        no_hospital_code,  // nothing to read yet
        no_cloud_key,      // no key file configured: nothing to read with yet
        fetch_failed,      // the inbox could not be read
        fetched,
    };
    End end = End::fetched;
    std::size_t total = 0;               // messages read
    std::size_t unread = 0;              // of them unread
    std::vector<std::string> announced;  // ids of the messages logged as new, in order
};

// What the poller says, once, while no cloud key is configured, and when one is.
inline constexpr std::string_view k_poller_no_key_text =
    "Message poller: no cloud key configured; the inbox is read once one is set";
inline constexpr std::string_view k_poller_key_text =
    "Message poller: cloud key configured; reading the inbox";

// One pass: reads the newest `k_message_poll_limit` messages and logs each unread one whose id
// is not in `seen`; every id read joins `seen`, read or not. A configuration without a cloud key
// (`gcs_credentials_path` absent or empty) ends the pass, said through `cloud_key`
// (`k_poller_no_key_text`, and `k_poller_key_text` once a key is configured). Never fails.
[[nodiscard]] PollerPass message_poller_pass(std::set<std::string>& seen, StateLog& cloud_key);

// Logs the start line and starts the poller on `host` with an empty seen set; the first pass
// comes one `period` after now.
void start_message_poller(LoopHost& host, LoopClock::duration period = k_message_poll_period);

}  // namespace corlen::daemon
