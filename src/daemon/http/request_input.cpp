/*
 * Turns a raw query string into typed values for the fields that a route declares. `read_query`
 * cuts the string into pairs, decodes each key, looks it up among the fields and hands the decoded
 * value to `parse_value`, which picks the reader for the field's kind. The first failure ends the
 * reading with a text reason, which the router puts into its 400 answer.
 */
#include "daemon/http/request_input.hpp"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "infra/text.hpp"

namespace corlen::daemon {
namespace {

std::string form_decode(std::string_view text) {
    // The blanks go in before percent-decoding, so an encoded plus survives: "a+b%2Bc" becomes "a
    // b+c".
    std::string spaced(text);
    std::ranges::replace(spaced, '+', ' ');
    return infra::decode_utf8_lossy(infra::percent_decode(spaced));
}

// The reasons match those of the usual integer readers, so clients see familiar words.
template <class T>
std::expected<T, std::string> parse_integer(std::string_view text) {
    if (text.empty()) {
        return std::unexpected("cannot parse integer from empty string");
    }
    // `std::from_chars` takes no leading "+", so one is removed here. Without the check for "-"
    // behind it, "+-5" would be read as -5.
    if (text.starts_with('+')) {
        text.remove_prefix(1);
        if (text.starts_with('-')) {
            return std::unexpected("invalid digit found in string");
        }
    }
    T value{};
    const auto [end, failure] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (failure == std::errc::result_out_of_range) {
        return std::unexpected(text.starts_with('-') ? "number too small to fit in target type"
                                                     : "number too large to fit in target type");
    }
    // `std::from_chars` stops at the first character it cannot use, so "12x" yields 12 with `end`
    // at the "x"; only a text consumed whole counts. A lone "+" is empty by now.
    if (text.empty() || failure != std::errc{} || end != text.data() + text.size()) {
        return std::unexpected("invalid digit found in string");
    }
    return value;
}

std::expected<QueryValue, std::string> parse_value(const QueryField& field, std::string value) {
    const auto named = [&](std::string reason) {
        return std::unexpected(fmt::format("{}: {}", field.name, reason));
    };
    switch (field.kind) {
        case QueryKind::text:
            return QueryValue(std::move(value));
        case QueryKind::unsigned_integer: {
            auto parsed = parse_integer<std::uint64_t>(value);
            return parsed ? std::expected<QueryValue, std::string>(*parsed)
                          : named(std::move(parsed.error()));
        }
        case QueryKind::signed_integer: {
            auto parsed = parse_integer<std::int64_t>(value);
            return parsed ? std::expected<QueryValue, std::string>(*parsed)
                          : named(std::move(parsed.error()));
        }
    }
    return named("unknown field kind");
}

}  // namespace

std::expected<QueryValues, std::string> read_query(std::string_view query,
                                                   std::span<const QueryField> fields) {
    QueryValues values;
    while (!query.empty()) {
        // Pairs are cut before decoding, so "%26" and "%3D" inside a value stay data.
        const auto amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        if (pair.empty()) {
            continue;
        }
        const auto equals = pair.find('=');
        const std::string key = form_decode(pair.substr(0, equals));
        const auto field = std::ranges::find(fields, key, &QueryField::name);
        if (field == fields.end()) {
            continue;
        }
        // Keys are compared decoded, so "tail=1&t%61il=2" is a duplicate; undeclared keys may
        // repeat, having been skipped above.
        if (values.contains(key)) {
            return std::unexpected(fmt::format("duplicate field `{}`", key));
        }
        // A key without "=" has the empty text as its value: fine for a text field, even a
        // required one, but an error for an integer.
        const std::string value =
            equals == std::string_view::npos ? std::string() : form_decode(pair.substr(equals + 1));
        auto parsed = parse_value(*field, value);
        if (!parsed) {
            return std::unexpected(std::move(parsed.error()));
        }
        values.emplace(key, std::move(*parsed));
    }
    for (const QueryField& field : fields) {
        if (field.required && !values.contains(field.name)) {
            return std::unexpected(fmt::format("missing field `{}`", field.name));
        }
    }
    return values;
}

}  // namespace corlen::daemon
