/*
 * Answers the page's inbox requests from the messaging layer. The list and the unread count each
 * fetch the inbox afresh under the same limit, so they cover the same range of messages but may
 * differ if one arrives in between. Marking a message read builds its own database client from the
 * configuration, whereas the attachment and file commands only decode their arguments and
 * delegate.
 */
#include "commands/inbox_commands.hpp"

#include <algorithm>

#include "config/config.hpp"
#include "firestore/auth.hpp"
#include "infra/json.hpp"
#include "messaging/attachments.hpp"
#include "messaging/file_actions.hpp"
#include "messaging/service.hpp"

namespace corlen::commands {
namespace {

// Told apart from the shared three-argument `encode_result` by its argument count; it fixes the
// user-facing error text, and the type of the value selects the `messaging::to_json` overload.
template <class T>
Answer encode_result(const error::Result<T>& result) {
    if (!result) {
        return fail(result.error(), ErrorText::user);
    }
    return encode(messaging::to_json(*result));
}

}  // namespace

Answer get_messages(const Arguments& /*args*/) {
    auto messages = messaging::fetch_inbox(k_inbox_limit);
    if (!messages) {
        return fail(messages.error(), ErrorText::user);
    }
    return encode(infra::json_array(*messages, messaging::hospital_message_to_json));
}

Answer get_unread_count(const Arguments& /*args*/) {
    auto messages = messaging::fetch_inbox(k_inbox_limit);
    if (!messages) {
        return fail(messages.error(), ErrorText::user);
    }
    // Counts the fetched messages whose `read` is false, so the result cannot exceed the fetch
    // limit: 130 unread messages give 100.
    return encode(Json(std::ranges::count(*messages, false, &messaging::HospitalMessage::read)));
}

Answer mark_message_read(const Arguments& args) {
    CORLEN_DECODE(id, args.text("messageId"));
    // An id such as `a/b` is refused here, before the configuration is read or a client is made.
    if (auto checked = check_document_id(*id, "message id"); !checked) {
        return fail(checked.error(), ErrorText::user);
    }
    auto config = config::load_config();
    if (!config) {
        return fail(config.error(), ErrorText::user);
    }
    // The update below needs the code, so an empty one ends the call before a client is built.
    if (config->hospital_code.empty()) {
        return fail(error::Validation{"Hospital code not configured."}, ErrorText::user);
    }
    auto client = firestore::make_firestore_client(*config);
    if (!client) {
        return fail(client.error(), ErrorText::user);
    }
    if (auto marked = messaging::mark_message_read(*client, config->hospital_code, *id); !marked) {
        return fail(marked.error(), ErrorText::user);
    }
    return encode_unit();
}

Answer download_attachment(const Arguments& args) {
    CORLEN_DECODE(id, args.text("messageId"));
    // A negative index, or one above 4294967295, fails here as an argument error, before anything
    // is downloaded.
    CORLEN_DECODE(index, args.u32("attachmentIndex"));
    CORLEN_DECODE(name, args.text("fileName"));
    CORLEN_DECODE(url, args.text("fileUrl"));
    CORLEN_DECODE(names, args.text_list("fileNames"));
    return encode_result(messaging::download_attachment(*id, *index, *name, *url, *names));
}

Answer apply_config_file(const Arguments& args) {
    CORLEN_DECODE(path, args.text("filePath"));
    return encode_result(messaging::apply_config_file(*path));
}

Answer install_certificate(const Arguments& args) {
    CORLEN_DECODE(path, args.text("filePath"));
    return encode_result(messaging::install_certificate(*path));
}

}  // namespace corlen::commands
