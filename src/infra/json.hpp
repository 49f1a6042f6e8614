// Strict JSON reading for text that comes from outside (request bodies, command arguments).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "error/error.hpp"

namespace corlen::infra {

// Parses `text` as one JSON value, keeping members in their order. Fails with `Json` on a syntax
// fault and on a key given twice in one object ("duplicate field `x`"), which nlohmann would
// otherwise settle silently by keeping the last. When `text` may hold a secret (it names one, as
// `names_secret` reads names, or holds a backslash, which can spell one), a syntax fault gives its
// position and reason but not the text it last read.
[[nodiscard]] error::Result<nlohmann::ordered_json> parse_json_strict(std::string_view text);

// The JSON form of an optional record member: its value, or null when absent.
template <class T>
[[nodiscard]] nlohmann::ordered_json json_or_null(const std::optional<T>& value) {
    return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

// A JSON array of `to_json` of each item of `items`, in order.
template <class Range, class ToJson>
[[nodiscard]] nlohmann::ordered_json json_array(const Range& items, ToJson to_json) {
    nlohmann::ordered_json array = nlohmann::ordered_json::array();
    for (const auto& item : items) {
        array.push_back(to_json(item));
    }
    return array;
}

// Typed reading of a parsed JSON object into a record, with fault texts in one wording:
// "missing field `x`", "invalid type: integer `5`, expected a string", "invalid type: sequence,
// expected struct X". Every fault is `Json`. A fault about the value of a member whose key names a
// secret (`names_secret`: "mysql_password", "apiKey") names only the value's kind ("invalid
// type: integer, expected a string"), also inside a record or list that such a member holds.
namespace json_record {

using Json = nlohmann::ordered_json;

// How a fault text names `value`: "null", "boolean `true`", "integer `5`", "floating point
// `1.5`", "string \"x\"", "map", "sequence"; while the value of a secret member is read, the
// kind alone ("integer", "string").
[[nodiscard]] std::string describe(const Json& value);

// `describe` of the value of the member `key`: the kind alone when the key names a secret.
[[nodiscard]] std::string describe_member(std::string_view key, const Json& value);

// The fault "invalid type: {describe(value)}, expected {expected}".
[[nodiscard]] error::AppError invalid_type(const Json& value, std::string_view expected);

// Reads the value of one member into the record; returns its fault.
using MemberReader = std::function<error::Result<void>(const Json& value)>;

struct Field {
    std::string_view key;
    bool required = true;  // false: the member may be absent or null, both leaving it unset
    MemberReader read;
    // With `required`: the member may also be left out (of an object, or at the end of a
    // sequence), leaving its default; a null still goes to `read`.
    bool omissible = false;
};

// Reads the members of `object` in document order through the `fields` of the same key; other
// keys are ignored. The first fault ends the reading: a member's own fault, then the first
// required field in `fields` order that was absent. `type_name` names the record when `object`
// is not an object ("invalid type: sequence, expected struct ServiceManifest").
[[nodiscard]] error::Result<void> read_object(const Json& object, std::string_view type_name,
                                              std::span<const Field> fields);

// As `read_object`, and also takes the record as a sequence of its member values in `fields`
// order: every field must have its element (null for an absent optional one) but the omissible
// ones at the end, and no element may follow the last field ("invalid length 2, expected struct
// X with 1 element"). A value that is neither object nor sequence is refused as `read_object`
// refuses it.
[[nodiscard]] error::Result<void> read_record(const Json& value, std::string_view type_name,
                                              std::span<const Field> fields);

// `record` when `read` (the `read_object` that filled it) succeeded, else its fault.
template <class T>
[[nodiscard]] error::Result<T> finish(error::Result<void> read, T&& record) {
    if (!read) {
        return std::unexpected(std::move(read.error()));
    }
    return std::forward<T>(record);
}

// Member readers into `target`, which must outlive them.
[[nodiscard]] MemberReader text(std::string& target);
[[nodiscard]] MemberReader optional_text(std::optional<std::string>& target);
// A JSON integer or floating-point number.
[[nodiscard]] MemberReader number(double& target);
[[nodiscard]] MemberReader boolean(bool& target);
[[nodiscard]] MemberReader optional_boolean(std::optional<bool>& target);
// A JSON integer from 0 to 4294967295.
[[nodiscard]] MemberReader optional_u32(std::optional<std::uint32_t>& target);
// A JSON array of strings, or null leaving `target` unset.
[[nodiscard]] MemberReader optional_text_list(std::optional<std::vector<std::string>>& target);

// A JSON array whose elements each pass `read_element`.
[[nodiscard]] error::Result<void> for_each_element(
    const Json& array, const std::function<error::Result<void>(const Json&)>& read_element);

}  // namespace json_record

}  // namespace corlen::infra
