// The hospital document ("hospital/{code}"), its alerts and the outcome of remote commands.
//
// The hospital code and the alert and command ids become path segments: one that is empty, "."
// or "..", or holds "/" fails with `Validation` before any request. Other failures are those of
// auth.hpp and client.hpp.
//
// Thread safety: no shared state.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/config.hpp"
#include "error/error.hpp"
#include "firestore/client.hpp"
#include "firestore/document.hpp"

namespace corlen::firestore {

inline constexpr std::string_view k_hospital_collection = "hospital";
inline constexpr std::string_view k_alerts_collection = "alerts";
inline constexpr std::string_view k_commands_collection = "commands";
inline constexpr std::string_view k_inbox_collection = "inbox";

// "hospital/{code}". Fails with `Validation` for a code that is not one segment or that
// `config::check_hospital_code` refuses.
[[nodiscard]] error::Result<DocumentPath> hospital_path(std::string_view hospital_code);

// "hospital/{code}/{collection}/{id}". Fails with `Validation` as `hospital_path`, or for an id
// that is not one segment.
[[nodiscard]] error::Result<DocumentPath> hospital_child_path(std::string_view hospital_code,
                                                              std::string_view collection,
                                                              std::string_view id);

// Writes `fields` into the hospital document, with a token from the client: the fields named in
// `mask` are replaced whole, every other field stays (`patch_document`). Status failure:
// "PATCH hospital/{code} failed ({}): {}".
[[nodiscard]] error::Result<void> patch_hospital_document(const FirestoreClient& client,
                                                          std::string_view hospital_code,
                                                          const Fields& fields,
                                                          std::span<const std::string> mask);

// The descriptive fields of the hospital document.
struct HospitalInfo {
    std::string name;                       // empty when "name" is missing or not a stringValue
    std::optional<std::string> short_name;  // from "shortName"
    std::optional<std::string> city;
    std::optional<std::string> email;
    bool operator==(const HospitalInfo&) const = default;
};

// {"name", "short_name", "city", "email"} in this order, absent values as null.
[[nodiscard]] nlohmann::ordered_json hospital_info_to_json(const HospitalInfo& info);

// The hospital document, with a token from the client. A missing document fails as
// `get_document` does (404).
[[nodiscard]] error::Result<FirestoreDocument> get_hospital_document(
    const FirestoreClient& client, std::string_view hospital_code);

// Reads the hospital document's `fields`; a field that is missing or of another type gives its
// default. Never fails.
[[nodiscard]] HospitalInfo hospital_info_from_document(const Fields& fields);

// The hospital information of `config`'s hospital code, read now with a client made from
// `config`: what the command line's `pull` and the daemon's settings pull show. Fails as
// `make_firestore_client` and `get_hospital_document` do; the callers check the code first.
[[nodiscard]] error::Result<HospitalInfo> fetch_hospital_info(const config::CorlenConfig& config);

// The fields of the document's "modules" map, or nothing when the field is missing or not a
// mapValue with fields. Points into `fields`.
[[nodiscard]] const Fields* hospital_modules(const Fields& fields);

// Whether the service module `key` is enabled: false only when `modules` holds the key with a
// "booleanValue" of false; true in every other case (no map, no entry, no or a non-boolean
// "booleanValue").
[[nodiscard]] bool module_flag(const Fields* modules, std::string_view key);

// An alert document of the hospital, fields in this order.
struct Alert {
    std::string id;                              // the document id
    std::string severity = "info";               // "info" when missing or not a stringValue
    std::string category = "general";            // "general" likewise
    std::string title;                           // empty likewise
    std::string message;                         // empty likewise
    bool acknowledged = false;                   // false when missing or not a booleanValue
    std::string created_at;                      // the timestampValue text; empty when none
    std::optional<std::string> acknowledged_at;  // the timestampValue text
    bool operator==(const Alert&) const = default;
};

// All eight keys in order, `acknowledged_at` null when absent.
[[nodiscard]] nlohmann::ordered_json alert_to_json(const Alert& alert);

// The `Alert` of one document; every field falls back to its default. Never fails.
[[nodiscard]] Alert alert_from_document(const FirestoreDocument& document);

// The documents of "hospital/{code}/alerts", with a token from the client, as `list_documents`
// reads them (every page, up to its cap). Status failure: "List hospital/{code}/alerts failed
// ({}): {}".
[[nodiscard]] error::Result<std::vector<FirestoreDocument>> list_alert_documents(
    const FirestoreClient& client, std::string_view hospital_code);

// The alert documents of `config`'s hospital code, read now with a client made from `config`:
// what the daemon's alert list and the desktop show. Fails as `make_firestore_client` and
// `list_alert_documents` do; the callers check the code first.
[[nodiscard]] error::Result<std::vector<FirestoreDocument>> fetch_alert_documents(
    const config::CorlenConfig& config);

// Acknowledges the alert `alert_id` of `config`'s hospital with a client made from `config`. The
// id is checked before the client is made, so a crafted one contacts nothing. Fails as
// `hospital_child_path`, `make_firestore_client` and `acknowledge_alert_document` do.
[[nodiscard]] error::Result<void> acknowledge_alert(const config::CorlenConfig& config,
                                                    std::string_view alert_id);

// Adds an unacknowledged alert to "hospital/{code}/alerts" under an id the database chooses:
// "severity", "category", "title", "message", "acknowledged" false and "created_at" the current
// time (`timestamp_text`), with a token from the client. On success: the new id. Failures as
// `create_document`.
[[nodiscard]] error::Result<std::string> create_alert_document(
    const FirestoreClient& client, std::string_view hospital_code, std::string_view severity,
    std::string_view category, std::string_view title, std::string_view message);

// Marks the alert `alert_id` acknowledged: "acknowledged" true and "acknowledged_at" the current
// time (`timestamp_text`), with exactly those two names in the update mask. Does not check that
// the alert exists.
[[nodiscard]] error::Result<void> acknowledge_alert_document(const FirestoreClient& client,
                                                             std::string_view hospital_code,
                                                             std::string_view alert_id);

// The documents of "hospital/{code}/commands" whose "status" is the string "pending", oldest
// "created_at" first (documents without one are not in the answer), with a token from the
// client. Status failure: "Query on hospital/{code}/commands failed ({}): {}".
[[nodiscard]] error::Result<std::vector<FirestoreDocument>> query_pending_commands(
    const FirestoreClient& client, std::string_view hospital_code);

// Writes the outcome of the command `command_id`: "status", "executed_at" (the current time),
// then "result" and "error" when given; the mask names exactly the fields written, so a result
// stored by an earlier call stays when this one gives none.
[[nodiscard]] error::Result<void> update_command_status(
    const FirestoreClient& client, std::string_view hospital_code, std::string_view command_id,
    std::string_view status, const std::optional<std::string>& result_text,
    const std::optional<std::string>& error_text);

}  // namespace corlen::firestore
