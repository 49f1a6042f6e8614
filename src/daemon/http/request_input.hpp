// Reading a request's input: percent-decoded path parameters and the fields of a query string.
// Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace corlen::daemon {

enum class QueryKind {
    text,              // the decoded text, empty included
    unsigned_integer,  // decimal digits with an optional "+", within 64 bits
    signed_integer,    // decimal digits with an optional "+" or "-", within 64 bits
};

struct QueryField {
    std::string_view name;  // matched exactly, letter case included
    QueryKind kind = QueryKind::text;
    bool required = false;
};

using QueryValue = std::variant<std::string, std::uint64_t, std::int64_t>;
using QueryValues = std::map<std::string, QueryValue, std::less<>>;

// The value of the field `name` of the kind that holds a `T`; absent when it was not given.
template <class T>
[[nodiscard]] std::optional<T> query_value(const QueryValues& values, std::string_view name) {
    const auto found = values.find(name);
    if (found == values.end()) {
        return std::nullopt;
    }
    const T* value = std::get_if<T>(&found->second);
    return value != nullptr ? std::optional<T>(*value) : std::nullopt;
}

// Reads `query` as application/x-www-form-urlencoded pairs ("&" between pairs, the first "="
// between key and value, "+" as a blank, percent-decoding, text not UTF-8 replaced) into the
// values of `fields`; other keys are skipped. Fails with the reason: a value that does not parse
// as its kind, a field given twice ("duplicate field `tail`"), a required field missing ("missing
// field `path`").
[[nodiscard]] std::expected<QueryValues, std::string> read_query(
    std::string_view query, std::span<const QueryField> fields);

}  // namespace corlen::daemon
