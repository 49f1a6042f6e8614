/*
 * Builds the paths, field maps and update masks for a hospital document, its alerts and its
 * commands, and turns documents read back into plain structs and JSON. Functions that take a
 * client hand `with_token` a path result and a callback; the callback receives a token and the
 * path and makes the one request. Functions that take a `CorlenConfig` make a client first, then
 * pass it on with the config's hospital code. Path and request failures travel up as error values,
 * while decoding replaces unusable fields by defaults. Nothing is kept between calls.
 */
#include "firestore/queries.hpp"

#include <utility>

#include "config/rules.hpp"
#include "firestore/auth.hpp"
#include "firestore/convert.hpp"
#include "infra/json.hpp"

namespace corlen::firestore {
namespace {

using Json = nlohmann::ordered_json;

// `fallback` stands in only when the optional is absent, so callers choose the default per field:
// "info" for a severity, "" for a title.
std::string string_field(const Fields& fields, std::string_view name, std::string_view fallback) {
    return optional_string_field(fields, name).value_or(std::string(fallback));
}

}  // namespace

error::Result<DocumentPath> hospital_path(std::string_view hospital_code) {
    // The code check comes first, so its error is the one reported for a refused code, and no path
    // is built from it.
    if (auto checked = config::check_hospital_code(hospital_code); !checked) {
        return std::unexpected(std::move(checked.error()));
    }
    return DocumentPath::of({k_hospital_collection, hospital_code});
}

error::Result<DocumentPath> hospital_child_path(std::string_view hospital_code,
                                                std::string_view collection, std::string_view id) {
    if (auto checked = config::check_hospital_code(hospital_code); !checked) {
        return std::unexpected(std::move(checked.error()));
    }
    // Collections and document ids alternate, so four segments name a document again: code "H1",
    // collection "alerts" and id "a7" give "hospital/H1/alerts/a7".
    return DocumentPath::of({k_hospital_collection, hospital_code, collection, id});
}

Json hospital_info_to_json(const HospitalInfo& info) {
    // A braced list of pairs that each start with a string becomes a JSON object, and the ordered
    // type keeps the keys as written here.
    return Json{{"name", info.name},
                {"short_name", infra::json_or_null(info.short_name)},
                {"city", infra::json_or_null(info.city)},
                {"email", infra::json_or_null(info.email)}};
}

error::Result<FirestoreDocument> get_hospital_document(const FirestoreClient& client,
                                                       std::string_view hospital_code) {
    // The path goes in as a `Result`, error included, so no check is needed here. The callback
    // borrows the arguments by reference and therefore must run before this function returns; the
    // other `with_token` calls below rely on the same.
    return with_token(client, hospital_path(hospital_code),
                      [&](const std::string& token, const DocumentPath& path) {
                          return get_document(client, token, path);
                      });
}

error::Result<void> patch_hospital_document(const FirestoreClient& client,
                                            std::string_view hospital_code, const Fields& fields,
                                            std::span<const std::string> mask) {
    return with_token(client, hospital_path(hospital_code),
                      [&](const std::string& token, const DocumentPath& path) {
                          return patch_document(client, token, path, fields, mask);
                      });
}

HospitalInfo hospital_info_from_document(const Fields& fields) {
    // Only `name` is flattened to an empty string. The other three stay optional, so
    // `hospital_info_to_json` can show null for them. The stored key is "shortName" although the
    // JSON key is "short_name".
    return HospitalInfo{.name = string_field(fields, "name", ""),
                        .short_name = optional_string_field(fields, "shortName"),
                        .city = optional_string_field(fields, "city"),
                        .email = optional_string_field(fields, "email")};
}

error::Result<HospitalInfo> fetch_hospital_info(const config::CorlenConfig& config) {
    auto client = make_firestore_client(config);
    if (!client) {
        return std::unexpected(std::move(client.error()));
    }
    auto document = get_hospital_document(*client, config.hospital_code);
    if (!document) {
        return std::unexpected(std::move(document.error()));
    }
    // The returned struct owns its strings, so the document can be destroyed on return.
    return hospital_info_from_document(document->fields);
}

// The caller must keep `fields` alive and unchanged while it uses the pointer, since nothing is
// copied. The result is meant to go straight into `module_flag`, which accepts null.
const Fields* hospital_modules(const Fields& fields) {
    const TypedValue* modules = field(fields, "modules");
    if (modules == nullptr) {
        return nullptr;
    }
    auto map = read_map_fields(*modules);
    // A value that cannot be read as a map ends in the same null as a missing field, so both make
    // `module_flag` answer true for every key.
    return map ? *map : nullptr;
}

bool module_flag(const Fields* modules, std::string_view key) {
    // The null test has to come before the dereference; a missing map and a missing key then share
    // the branch below.
    const TypedValue* entry = modules != nullptr ? field(*modules, key) : nullptr;
    if (entry == nullptr) {
        return true;
    }
    const auto flag = read_boolean_value(*entry);
    // An unreadable flag counts as enabled: no value gives true, a stored true gives true, and
    // only a stored false gives false.
    return !flag || *flag;
}

Json alert_to_json(const Alert& alert) {
    return Json{{"id", alert.id},
                {"severity", alert.severity},
                {"category", alert.category},
                {"title", alert.title},
                {"message", alert.message},
                {"acknowledged", alert.acknowledged},
                {"created_at", alert.created_at},
                {"acknowledged_at", infra::json_or_null(alert.acknowledged_at)}};
}

// The two times are treated differently: a missing `created_at` becomes an empty string, while a
// missing `acknowledged_at` stays absent and turns into null in `alert_to_json`. An alert without
// a readable "acknowledged" counts as still open.
Alert alert_from_document(const FirestoreDocument& document) {
    const Fields& fields = document.fields;
    return Alert{
        .id = document_id(document),
        .severity = string_field(fields, "severity", "info"),
        .category = string_field(fields, "category", "general"),
        .title = string_field(fields, "title", ""),
        .message = string_field(fields, "message", ""),
        .acknowledged = boolean_field_or(fields, "acknowledged", false),
        .created_at = optional_timestamp_field(fields, "created_at").value_or(""),
        .acknowledged_at = optional_timestamp_field(fields, "acknowledged_at"),
    };
}

error::Result<std::vector<FirestoreDocument>> list_alert_documents(const FirestoreClient& client,
                                                                   std::string_view hospital_code) {
    // The hospital document is the parent here; the collection name is passed beside it rather
    // than as part of the path, because a path with "alerts" at its end would not name a document.
    return with_token(client, hospital_path(hospital_code),
                      [&](const std::string& token, const DocumentPath& parent) {
                          return list_documents(client, token, parent, k_alerts_collection);
                      });
}

error::Result<std::string> create_alert_document(const FirestoreClient& client,
                                                 std::string_view hospital_code,
                                                 std::string_view severity,
                                                 std::string_view category, std::string_view title,
                                                 std::string_view message) {
    // The time is taken before the token is requested, so `created_at` marks when the alert was
    // raised, not when the database stored it. These are the keys that `alert_from_document` reads
    // back.
    const Fields fields = {{"severity", string_value(severity)},
                           {"category", string_value(category)},
                           {"title", string_value(title)},
                           {"message", string_value(message)},
                           {"acknowledged", boolean_value(false)},
                           {"created_at", timestamp_value(timestamp_text(config::now_utc()))}};
    return with_token(client, hospital_path(hospital_code),
                      [&](const std::string& token, const DocumentPath& parent) {
                          return create_document(client, token, parent, k_alerts_collection,
                                                 fields);
                      });
}

error::Result<void> acknowledge_alert_document(const FirestoreClient& client,
                                               std::string_view hospital_code,
                                               std::string_view alert_id) {
    const Fields fields = {{"acknowledged", boolean_value(true)},
                           {"acknowledged_at", timestamp_value(timestamp_text(config::now_utc()))}};
    // The mask must repeat the keys of `fields`: `patch_document` replaces just the masked names,
    // so a key missing here would not be written, and the alert's title, message and the rest stay
    // untouched.
    const std::string mask[] = {"acknowledged", "acknowledged_at"};
    return with_token(client, hospital_child_path(hospital_code, k_alerts_collection, alert_id),
                      [&](const std::string& token, const DocumentPath& path) {
                          return patch_document(client, token, path, fields, mask);
                      });
}

error::Result<std::vector<FirestoreDocument>> fetch_alert_documents(
    const config::CorlenConfig& config) {
    auto client = make_firestore_client(config);
    if (!client) {
        return std::unexpected(std::move(client.error()));
    }
    return list_alert_documents(*client, config.hospital_code);
}

error::Result<void> acknowledge_alert(const config::CorlenConfig& config,
                                      std::string_view alert_id) {
    // This path is built for its error alone and then dropped; `acknowledge_alert_document` builds
    // it again for the request.
    if (auto path = hospital_child_path(config.hospital_code, k_alerts_collection, alert_id);
        !path) {
        return std::unexpected(std::move(path.error()));
    }
    auto client = make_firestore_client(config);
    if (!client) {
        return std::unexpected(std::move(client.error()));
    }
    return acknowledge_alert_document(*client, config.hospital_code, alert_id);
}

error::Result<std::vector<FirestoreDocument>> query_pending_commands(
    const FirestoreClient& client, std::string_view hospital_code) {
    return with_token(client, hospital_path(hospital_code),
                      [&](const std::string& token, const DocumentPath& parent) {
                          // The match is on the stored string "pending", so a command leaves this
                          // answer once `update_command_status` has stored another status for it.
                          return query_collection(client, token, parent, k_commands_collection,
                                                  "status", "pending", "created_at");
                      });
}

error::Result<void> update_command_status(const FirestoreClient& client,
                                          std::string_view hospital_code,
                                          std::string_view command_id, std::string_view status,
                                          const std::optional<std::string>& result_text,
                                          const std::optional<std::string>& error_text) {
    // `executed_at` is written on every call, whatever `status` says, so a second call for the
    // same command moves the time forward.
    Fields fields = {{"status", string_value(status)},
                     {"executed_at", timestamp_value(timestamp_text(config::now_utc()))}};
    std::vector<std::string> mask = {"status", "executed_at"};
    // Field and mask entry are added together so the two cannot drift apart. With a result "ok"
    // and no error text, the mask is "status", "executed_at", "result", and an error stored
    // earlier stays. A text that is present but empty is still written and replaces the old one.
    if (result_text) {
        fields["result"] = string_value(*result_text);
        mask.emplace_back("result");
    }
    if (error_text) {
        fields["error"] = string_value(*error_text);
        mask.emplace_back("error");
    }
    return with_token(client, hospital_child_path(hospital_code, k_commands_collection, command_id),
                      [&](const std::string& token, const DocumentPath& path) {
                          return patch_document(client, token, path, fields, mask);
                      });
}

}  // namespace corlen::firestore
