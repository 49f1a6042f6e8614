// A state that a loop meets pass after pass until a person changes it (no cloud key configured):
// said once when the loop first meets it, again only when it changes, rather than at every pass.
//
// Thread safety: an instance belongs to one loop, whose passes run one at a time.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace corlen::daemon {

class StateLog {
  public:
    // Logs `text` at info level under the loops' target, unless it is the state last said.
    void say(std::string text);

    // The state is over: logs `text` at info level when a state had been said, and forgets it.
    void end(std::string_view text);

  private:
    std::optional<std::string> m_said;
};

}  // namespace corlen::daemon
