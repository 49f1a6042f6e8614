#include "commands/conventions.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "config/config.hpp"
#include "infra/json.hpp"
#include "platform/config_access.hpp"

namespace corlen::commands {
namespace {

namespace record = infra::json_record;

std::string invalid_type(std::string_view key, const Json& value, std::string_view kind) {
    return fmt::format("invalid type: {}, expected {}", record::describe_member(key, value), kind);
}

}  // namespace

std::string Arguments::fault(std::string_view key, std::string_view reason) const {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, m_command, reason);
}

void Arguments::emit(std::string_view event, const Json& payload) const {
    if (m_events != nullptr && *m_events) {
        (*m_events)(event, payload);
    }
}

Decoded<const Json*> Arguments::find(std::string_view key) const {
    const Json* payload = std::get_if<Json>(&m_payload);
    if (payload == nullptr) {
        return std::unexpected(
            fault(key, fmt::format("command {} expected a value for key {} but the IPC call used a "
                                   "bytes payload",
                                   m_command, key)));
    }
    if (!payload->is_object()) {
        return nullptr;
    }
    const auto found = payload->find(key);
    return found == payload->end() ? nullptr : &*found;
}

std::string Arguments::missing(std::string_view key) const {
    return fault(key, fmt::format("command {} missing required key {}", m_command, key));
}

template <class T>
Decoded<T> Arguments::required(std::string_view key, Decoded<std::optional<T>> value,
                               std::string_view kind) const {
    if (!value) {
        return std::unexpected(std::move(value.error()));
    }
    if (*value) {
        return std::move(**value);
    }
    // Absent and null both end here; they differ only in the text.
    const Json* found = *find(key);
    return std::unexpected(found == nullptr ? missing(key)
                                            : fault(key, invalid_type(key, *found, kind)));
}

Decoded<std::string> Arguments::text(std::string_view key) const {
    return required(key, optional_text(key), "a string");
}

Decoded<std::optional<std::string>> Arguments::optional_text(std::string_view key) const {
    auto found = find(key);
    if (!found) {
        return std::unexpected(std::move(found.error()));
    }
    if (*found == nullptr || (*found)->is_null()) {
        return std::nullopt;
    }
    if (!(*found)->is_string()) {
        return std::unexpected(fault(key, invalid_type(key, **found, "a string")));
    }
    return (*found)->get<std::string>();
}

template <class T>
Decoded<std::optional<T>> Arguments::optional_integer(std::string_view key,
                                                      std::string_view kind) const {
    auto found = find(key);
    if (!found) {
        return std::unexpected(std::move(found.error()));
    }
    if (*found == nullptr || (*found)->is_null()) {
        return std::nullopt;
    }
    const Json& value = **found;
    const auto out_of_range = [&] {
        return std::unexpected(fault(
            key, fmt::format("invalid value: {}, expected {}", record::describe_member(key, value), kind)));
    };
    if (value.is_number_unsigned()) {
        const auto number = value.get<std::uint64_t>();
        if (number > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
            return out_of_range();
        }
        return static_cast<T>(number);
    }
    if (value.is_number_integer()) {
        const auto number = value.get<std::int64_t>();
        if (number < 0 && !std::numeric_limits<T>::is_signed) {
            return out_of_range();
        }
        return static_cast<T>(number);
    }
    return std::unexpected(fault(key, invalid_type(key, value, kind)));
}

Decoded<std::uint32_t> Arguments::u32(std::string_view key) const {
    return required(key, optional_u32(key), "u32");
}

Decoded<std::optional<std::uint32_t>> Arguments::optional_u32(std::string_view key) const {
    return optional_integer<std::uint32_t>(key, "u32");
}

Decoded<std::optional<std::uint64_t>> Arguments::optional_u64(std::string_view key) const {
    return optional_integer<std::uint64_t>(key, "u64");
}

Decoded<std::optional<std::int64_t>> Arguments::optional_i64(std::string_view key) const {
    return optional_integer<std::int64_t>(key, "i64");
}

Decoded<std::vector<std::string>> Arguments::text_list(std::string_view key) const {
    auto found = find(key);
    if (!found) {
        return std::unexpected(std::move(found.error()));
    }
    if (*found == nullptr) {
        return std::unexpected(missing(key));
    }
    const Json& value = **found;
    if (!value.is_array()) {
        return std::unexpected(fault(key, invalid_type(key, value, "a sequence")));
    }
    std::vector<std::string> texts;
    texts.reserve(value.size());
    for (const Json& element : value) {
        if (!element.is_string()) {
            return std::unexpected(fault(key, invalid_type(key, element, "a string")));
        }
        texts.push_back(element.get<std::string>());
    }
    return texts;
}

Decoded<const Json*> Arguments::record(std::string_view key) const {
    auto found = find(key);
    if (found && *found == nullptr) {
        return std::unexpected(missing(key));
    }
    return found;
}

Decoded<const Json*> Arguments::optional_record(std::string_view key) const {
    auto found = find(key);
    if (found && *found != nullptr && (*found)->is_null()) {
        return nullptr;
    }
    return found;
}

Answer encode(const Json& value) {
    try {
        return value.dump();
    } catch (const nlohmann::json::exception& error) {
        return std::unexpected(std::string(error.what()));
    }
}

Answer encode_unit() {
    return encode(Json(nullptr));
}

Json download_result(std::string_view file_path, double size_mb) {
    return {{"success", true}, {"file_path", file_path}, {"size_mb", size_mb}};
}

error::Result<void> check_document_id(std::string_view id, std::string_view what) {
    const bool control = std::ranges::any_of(
        id, [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
    constexpr std::string_view forbidden = "/?#";
    if (id.empty() || id == "." || id == ".." || control ||
        id.find_first_of(forbidden) != std::string_view::npos) {
        return std::unexpected(error::Validation{fmt::format(
            "Invalid {} {:?}: it must be one path segment, not empty, \".\" or \"..\", without "
            "control characters or any of \"{}\"",
            what, id, forbidden)});
    }
    return {};
}

namespace {

bool is_config_file_error(const error::AppError& error) {
    const auto* io = error.get_if<error::Io>();
    return io != nullptr && io->description.starts_with(config::config_file_path().string());
}

}  // namespace

Answer fail(const error::AppError& error, ErrorText text) {
    if (is_config_file_error(error)) {
        if (auto unreadable = platform::unreadable_config_text(error)) {
            return std::unexpected(std::move(*unreadable));
        }
    }
    return std::unexpected(text == ErrorText::display ? error::app_error_display(error)
                                                      : error::user_message(error));
}

}  // namespace corlen::commands
