// What every desktop command shares: its argument payload and how arguments are decoded, the one
// answer of a call (JSON text or error text), the result writer and the two error texts.
//
// Pure functions and plain values; safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "error/error.hpp"

namespace corlen::commands {

using Json = nlohmann::ordered_json;

// A payload of raw bytes in place of a JSON object; refused by every command that takes
// arguments.
struct RawBytes {
    std::vector<std::uint8_t> bytes;
};

// The arguments of one call as the page sent them: a JSON value (an object of camelCase keys for
// every well-formed call) or raw bytes.
using Payload = std::variant<Json, RawBytes>;

// The one answer of a call: the compact JSON text of the result, or the error text.
using Answer = std::expected<std::string, std::string>;

// Hands an event with its payload to the page's listeners; may be called from any thread, and a
// failure to deliver is its own to absorb.
using EmitEvent = std::function<void(std::string_view event, const Json& payload)>;

// A decoded argument, or the whole argument error text:
// "invalid args `<key>` for command `<command>`: <reason>".
template <class T>
using Decoded = std::expected<T, std::string>;

// Reads the arguments of one call of `command`. Absent keys and null give none for the optional
// kinds; a missing key of a required kind fails with "command <c> missing required key <k>", a
// value of another JSON type with "invalid type: <found>, expected <kind>", a number outside the
// kind's range with "invalid value: integer `<n>`, expected <kind>", and a raw byte payload with
// "command <c> expected a value for key <k> but the IPC call used a bytes payload".
// Holds references: the payload, the name and the event sender must outlive it.
class Arguments {
  public:
    Arguments(std::string_view command, const Payload& payload,
              const EmitEvent* events = nullptr)
        : m_command(command), m_payload(payload), m_events(events) {}

    [[nodiscard]] std::string_view command() const { return m_command; }

    // Sends `event` to the page of the call; dropped when the call came without a page (tests,
    // other front ends).
    void emit(std::string_view event, const Json& payload) const;

    [[nodiscard]] Decoded<std::string> text(std::string_view key) const;
    [[nodiscard]] Decoded<std::optional<std::string>> optional_text(std::string_view key) const;
    [[nodiscard]] Decoded<std::uint32_t> u32(std::string_view key) const;
    [[nodiscard]] Decoded<std::optional<std::uint32_t>> optional_u32(std::string_view key) const;
    [[nodiscard]] Decoded<std::optional<std::uint64_t>> optional_u64(std::string_view key) const;
    [[nodiscard]] Decoded<std::optional<std::int64_t>> optional_i64(std::string_view key) const;
    [[nodiscard]] Decoded<std::vector<std::string>> text_list(std::string_view key) const;

    // A record argument, read by `read` (a reader built on `infra::json_record`, which takes the
    // record as an object or as a sequence of its fields). A missing key fails with the
    // missing-key text; a value that `read` refuses (null included) with the reader's own text.
    template <class T, class Read>
    [[nodiscard]] Decoded<T> record(std::string_view key, Read read) const {
        auto found = find(key);
        if (!found) {
            return std::unexpected(std::move(found.error()));
        }
        if (*found == nullptr) {
            return std::unexpected(missing(key));
        }
        error::Result<T> value = read(**found);
        if (!value) {
            const auto* fault_of_json = value.error().template get_if<error::Json>();
            return std::unexpected(fault(key, fault_of_json != nullptr
                                                  ? fault_of_json->description
                                                  : error::app_error_display(value.error())));
        }
        return std::move(*value);
    }

    // For a record argument, which the command reads with the record's own reader: the value of
    // `key` whatever its JSON type (null included). Fails only for a missing key or a raw byte
    // payload. Points into the payload.
    [[nodiscard]] Decoded<const Json*> record(std::string_view key) const;
    // The same for an optional record: null when the key is absent or null.
    [[nodiscard]] Decoded<const Json*> optional_record(std::string_view key) const;

    // The argument error text "invalid args `<key>` for command `<command>`: <reason>", for a
    // record whose reader refused it.
    [[nodiscard]] std::string fault(std::string_view key, std::string_view reason) const;

  private:
    // The value of `key`: absent when the key is absent; fails for a raw byte payload.
    [[nodiscard]] Decoded<const Json*> find(std::string_view key) const;
    [[nodiscard]] std::string missing(std::string_view key) const;
    // The value of a required kind from its optional reading: absent or null is an error.
    template <class T>
    [[nodiscard]] Decoded<T> required(std::string_view key, Decoded<std::optional<T>> value,
                                      std::string_view kind) const;
    template <class T>
    [[nodiscard]] Decoded<std::optional<T>> optional_integer(std::string_view key,
                                                             std::string_view kind) const;

    std::string_view m_command;
    const Payload& m_payload;
    const EmitEvent* m_events;
};

// The answer for `value`: compact JSON. A value that cannot be written (text that is not UTF-8)
// answers the writer's error text instead.
[[nodiscard]] Answer encode(const Json& value);

// The answer of a command that returns nothing: null.
[[nodiscard]] Answer encode_unit();

// Which of the two texts of an `AppError` a command answers.
enum class ErrorText {
    display,  // `app_error_display`: names the failure with its detail
    user,     // `user_message`: the short sentence for the person at the screen
};

// The `text` of `error`; where it is this account's refused read of `corlen.toml` (an account
// outside the configuration's group), the sentence of `platform::unreadable_config_text`, which
// says what an administrator does for it, whichever command read the file.
[[nodiscard]] Answer fail(const error::AppError& error, ErrorText text);

// The answer of work that gave `result`: `to_json` of its value, or the `text` of its error.
template <class T, class ToJson>
[[nodiscard]] Answer encode_result(const error::Result<T>& result, ToJson to_json, ErrorText text) {
    if (!result) {
        return fail(result.error(), text);
    }
    return encode(to_json(*result));
}

// `DownloadResult`: {"success": true, "file_path", "size_mb"}; a failed download is an error.
[[nodiscard]] Json download_result(std::string_view file_path, double size_mb);

// Fails with `Validation` "Invalid <what> <id>: ..." unless `id`, which came from the page, can
// stand as one segment of a cloud document's path: not empty, ".", "..", nor holding "/", "?",
// "#" or a control character. Checked before any request, so an id never names another document.
[[nodiscard]] error::Result<void> check_document_id(std::string_view id, std::string_view what);

}  // namespace corlen::commands

// In a command: decodes one argument into `var` (a `Decoded` value), or answers its error.
#define CORLEN_DECODE(var, expr)                        \
    auto var = (expr);                                  \
    if (!var) {                                         \
        return std::unexpected(std::move(var.error())); \
    }
