#include "daemon/loops/state_log.hpp"

#include "daemon/loops/loop.hpp"
#include "infra/logging.hpp"

namespace corlen::daemon {

void StateLog::say(std::string text) {
    if (m_said == text) {
        return;
    }
    infra::log::info(k_loop_target, "{}", text);
    m_said = std::move(text);
}

void StateLog::end(std::string_view text) {
    if (!m_said) {
        return;
    }
    infra::log::info(k_loop_target, "{}", text);
    m_said.reset();
}

}  // namespace corlen::daemon
