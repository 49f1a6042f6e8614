/*
 * Reads a hospital's inbox from Firestore, turns its documents into `HospitalMessage` values and
 * those into JSON, and marks single messages as read. `fetch_inbox` goes from the configuration to
 * the hospital's path, a client and a query run with a token, then passes each document to
 * `message_from_document`. That conversion reports no error: an absent field or unknown word gets
 * a default, so one odd document does not cost the caller the others. `mark_message_read` works
 * with a client the caller already has.
 */
#include "messaging/service.hpp"

#include <array>
#include <utility>

#include "config/config.hpp"
#include "firestore/auth.hpp"
#include "firestore/convert.hpp"
#include "firestore/queries.hpp"
#include "infra/json.hpp"

namespace corlen::messaging {
namespace {

using Json = nlohmann::ordered_json;
using firestore::DocumentPath;
using firestore::Fields;
using firestore::TypedValue;

// Must stay the field `created_at_of` reads, or the order of the list no longer fits the times
// shown. An ordered Firestore query leaves out documents that lack the ordering field.
constexpr std::string_view k_order_field = "created_at";

using firestore::optional_string_field;

// Exact matches only: "Alert" or "URGENT" are not words of the protocol.
MessageType message_type_of(const std::optional<std::string>& text) {
    // `info` is not listed because it is the fallback. A new type has to be added here as well as
    // to `message_type_text`; otherwise its messages are read as `info`.
    constexpr std::array k_types = {MessageType::sa_key, MessageType::config_update,
                                    MessageType::alert, MessageType::file};
    for (const MessageType type : k_types) {
        // An empty optional equals no text, so a document without the field runs through the loop
        // and ends at the fallback.
        if (text == message_type_text(type)) {
            return type;
        }
    }
    return MessageType::info;
}

MessagePriority priority_of(const std::optional<std::string>& text) {
    // `normal` is left out as the fallback, in the same way as `info` above.
    constexpr std::array k_priorities = {MessagePriority::low, MessagePriority::high,
                                         MessagePriority::critical};
    for (const MessagePriority priority : k_priorities) {
        if (text == message_priority_text(priority)) {
            return priority;
        }
    }
    return MessagePriority::normal;
}

std::optional<std::uint64_t> file_size_of(const Fields& fields) {
    // An absent field is given the value -1 and so shares the route of a negative number: both end
    // as no size, as does a value that cannot be read as an integer. A stored 0 stays 0 and
    // remains distinct from an unknown size.
    const TypedValue* value = firestore::field(fields, "file_size");
    const auto size =
        value != nullptr ? firestore::read_integer_value(*value) : error::Result<std::int64_t>(-1);
    return size && *size >= 0 ? std::optional(static_cast<std::uint64_t>(*size)) : std::nullopt;
}

MessageAttachment attachment_from_fields(const Fields& fields) {
    // A missing name or address becomes an empty text and the entry is kept, so the attachments
    // after it keep their positions. An empty address is refused by `parse_storage_url` when a
    // download is tried.
    return MessageAttachment{.filename = optional_string_field(fields, "filename").value_or(""),
                             .file_url = optional_string_field(fields, "file_url").value_or(""),
                             .file_size = file_size_of(fields),
                             .mime_type = optional_string_field(fields, "mime_type")};
}

std::vector<MessageAttachment> attachments_of(const Fields& fields) {
    std::vector<MessageAttachment> attachments;
    // Firestore wraps an array as {"arrayValue": {"values": [...]}} and leaves "values" out when
    // the array is empty. Each step therefore passes a null on, and an absent field, another kind
    // of value and an empty array all give an empty list.
    const TypedValue* value = firestore::field(fields, "attachments");
    const TypedValue* array = value != nullptr ? firestore::field(*value, "arrayValue") : nullptr;
    const TypedValue* values = array != nullptr ? firestore::field(*array, "values") : nullptr;
    if (values == nullptr || !values->is_array()) {
        return attachments;
    }
    for (const TypedValue& element : *values) {
        // An element that is not a map is skipped, so positions count the result and not the
        // stored array: of three elements whose second is a string, the third ends up at position
        // 1.
        if (auto map = firestore::read_map_fields(element)) {
            attachments.push_back(attachment_from_fields(**map));
        }
    }
    return attachments;
}

std::string created_at_of(const Fields& fields) {
    // A real timestamp is preferred; a plain string in the field is taken as it stands, and with
    // neither the text is empty.
    if (auto timestamp = firestore::optional_timestamp_field(fields, "created_at")) {
        return std::move(*timestamp);
    }
    return optional_string_field(fields, "created_at").value_or("");
}

Json attachment_to_json(const MessageAttachment& attachment) {
    return Json{{"filename", attachment.filename},
                {"file_url", attachment.file_url},
                {"file_size", infra::json_or_null(attachment.file_size)},
                {"mime_type", infra::json_or_null(attachment.mime_type)}};
}

}  // namespace

// Used in both directions: `message_type_of` compares stored words with these texts, and the JSON
// carries them. Changing one changes which documents are recognised. The return after the switch
// covers a value outside the enumerators.
std::string_view message_type_text(MessageType type) {
    switch (type) {
        case MessageType::sa_key:
            return "sa_key";
        case MessageType::config_update:
            return "config_update";
        case MessageType::alert:
            return "alert";
        case MessageType::info:
            return "info";
        case MessageType::file:
            return "file";
    }
    return "info";
}

// A second spelling of the types, separate from the stored words; neither the reading of documents
// nor the JSON here uses it.
std::string_view message_type_name(MessageType type) {
    switch (type) {
        case MessageType::sa_key:
            return "SaKey";
        case MessageType::config_update:
            return "ConfigUpdate";
        case MessageType::alert:
            return "Alert";
        case MessageType::info:
            return "Info";
        case MessageType::file:
            return "File";
    }
    return "Info";
}

// Like `message_type_text`, both the words `priority_of` recognises and the ones written to the
// JSON.
std::string_view message_priority_text(MessagePriority priority) {
    switch (priority) {
        case MessagePriority::low:
            return "low";
        case MessagePriority::normal:
            return "normal";
        case MessagePriority::high:
            return "high";
        case MessagePriority::critical:
            return "critical";
    }
    return "normal";
}

Json hospital_message_to_json(const HospitalMessage& message) {
    // Made an array explicitly: a default JSON value is null, and a message without attachments
    // should give [].
    Json attachments = Json::array();
    for (const MessageAttachment& attachment : message.attachments) {
        attachments.push_back(attachment_to_json(attachment));
    }
    return Json{{"id", message.id},
                {"message_type", message_type_text(message.message_type)},
                {"priority", message_priority_text(message.priority)},
                {"subject", message.subject},
                {"body", infra::json_or_null(message.body)},
                {"attachments", std::move(attachments)},
                {"read", message.read},
                {"created_at", message.created_at},
                {"created_by", infra::json_or_null(message.created_by)}};
}

HospitalMessage message_from_document(const firestore::FirestoreDocument& document) {
    const Fields& fields = document.fields;
    // A document that holds just the subject "Hi" becomes an unread `info` message of `normal`
    // priority with no body, no attachments and an empty `created_at`.
    return HospitalMessage{
        .id = firestore::document_id(document),
        .message_type = message_type_of(optional_string_field(fields, "message_type")),
        .priority = priority_of(optional_string_field(fields, "priority")),
        .subject = optional_string_field(fields, "subject").value_or(""),
        .body = optional_string_field(fields, "body"),
        .attachments = attachments_of(fields),
        .read = firestore::boolean_field_or(fields, "read", false),
        .created_at = created_at_of(fields),
        .created_by = optional_string_field(fields, "created_by"),
    };
}

error::Result<std::vector<HospitalMessage>> fetch_inbox(std::uint32_t limit,
                                                        firestore::RequestTimeouts timeouts) {
    auto config = config::load_config();
    if (!config) {
        return std::unexpected(std::move(config.error()));
    }
    // Tested before the path and the client are made, so a machine without a hospital code gets
    // this text and no query is sent.
    if (config->hospital_code.empty()) {
        return std::unexpected(error::Validation{"Hospital code not configured."});
    }
    auto parent = firestore::hospital_path(config->hospital_code);
    if (!parent) {
        return std::unexpected(std::move(parent.error()));
    }
    auto client = firestore::make_firestore_client(*config, timeouts);
    if (!client) {
        return std::unexpected(std::move(client.error()));
    }
    // The path is handed over and comes back to the callback together with a token. The callback
    // borrows the client and `limit`, both of which live until the call has returned.
    auto documents = firestore::with_token(
        *client, std::move(*parent), [&](const std::string& token, const DocumentPath& path) {
            return firestore::query_collection_ordered(
                *client, token, path, firestore::k_inbox_collection, k_order_field, limit);
        });
    if (!documents) {
        return std::unexpected(std::move(documents.error()));
    }
    std::vector<HospitalMessage> messages;
    messages.reserve(documents->size());
    // Keeps the order of the query's answer; nothing is sorted or dropped here.
    for (const firestore::FirestoreDocument& document : *documents) {
        messages.push_back(message_from_document(document));
    }
    return messages;
}

error::Result<void> mark_message_read(const firestore::FirestoreClient& client,
                                      std::string_view hospital_code, std::string_view message_id) {
    const Fields fields = {{"read", firestore::boolean_value(true)}};
    // The mask limits the patch to "read". Without one, a Firestore patch replaces the whole
    // document, and subject, body and attachments would be lost. Marking a message twice writes
    // the same value again.
    const std::string mask[] = {"read"};
    return firestore::with_token(
        client,
        firestore::hospital_child_path(hospital_code, firestore::k_inbox_collection, message_id),
        [&](const std::string& token, const DocumentPath& path) {
            return firestore::patch_document(client, token, path, fields, mask);
        });
}

}  // namespace corlen::messaging
