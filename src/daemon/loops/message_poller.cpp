#include "daemon/loops/message_poller.hpp"

#include "config/config.hpp"
#include "infra/logging.hpp"
#include "messaging/service.hpp"

namespace corlen::daemon {

namespace log = infra::log;

PollerPass message_poller_pass(std::set<std::string>& seen, StateLog& cloud_key) {
    const auto config = config::load_config();
    if (!config) {
        log::warn(k_loop_target, "Message poller: failed to load config: {}",
                  error::app_error_display(config.error()));
        return {.end = PollerPass::End::no_config};
    }
    if (config->hospital_code.empty()) {
        return {.end = PollerPass::End::no_hospital_code};
    }
    if (config->gcs_credentials_path.value_or("").empty()) {
        cloud_key.say(std::string(k_poller_no_key_text));
        return {.end = PollerPass::End::no_cloud_key};
    }
    cloud_key.end(k_poller_key_text);
    const auto messages = messaging::fetch_inbox(k_message_poll_limit);
    if (!messages) {
        log::warn(k_loop_target, "Message poller: failed to fetch messages: {}",
                  error::app_error_display(messages.error()));
        return {.end = PollerPass::End::fetch_failed};
    }
    PollerPass pass{.total = messages->size()};
    for (const messaging::HospitalMessage& message : *messages) {
        if (!message.read) {
            ++pass.unread;
            if (!seen.contains(message.id)) {
                log::info(k_loop_target, "Message poller: new message [{}] {} \u2014 {}",
                          message.id, messaging::message_type_name(message.message_type),
                          message.subject);
                pass.announced.push_back(message.id);
            }
        }
        seen.insert(message.id);
    }
    log::debug(k_loop_target, "Message poller: {} messages total, {} unread", pass.total,
               pass.unread);
    return pass;
}

void start_message_poller(LoopHost& host, LoopClock::duration period) {
    log::info(k_loop_target, "Message poller started: polling every {}s",
              period_text<std::chrono::seconds>(period));
    host.start("Message poller", fixed_rate(period),
               [seen = std::set<std::string>(), cloud_key = StateLog()]() mutable {
                   (void)message_poller_pass(seen, cloud_key);
               });
}

}  // namespace corlen::daemon
