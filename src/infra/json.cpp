#include "infra/json.hpp"

#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "infra/text.hpp"

namespace corlen::infra {
namespace {

constexpr std::string_view k_last_read = "; last read: ";

bool may_hold_secret(std::string_view text) {
    return names_secret(text) || text.find('\\') != std::string_view::npos;
}

// Set while the value of a secret member is read on this thread, so every fault text built
// meanwhile, by any member reader, names kinds and not values.
thread_local int t_secret_depth = 0;

class SecretMember {
  public:
    explicit SecretMember(bool secret) : m_secret(secret) { t_secret_depth += m_secret ? 1 : 0; }
    ~SecretMember() { t_secret_depth -= m_secret ? 1 : 0; }
    SecretMember(const SecretMember&) = delete;
    SecretMember& operator=(const SecretMember&) = delete;

  private:
    bool m_secret;
};

}  // namespace

error::Result<nlohmann::ordered_json> parse_json_strict(std::string_view text) {
    using Event = nlohmann::ordered_json::parse_event_t;
    std::vector<std::set<std::string>> open_objects;
    std::string duplicate;
    const auto watch = [&](int, Event event, nlohmann::ordered_json& value) {
        if (event == Event::object_start) {
            open_objects.emplace_back();
        } else if (event == Event::object_end) {
            open_objects.pop_back();
        } else if (event == Event::key && duplicate.empty() &&
                   !open_objects.back().insert(value.get<std::string>()).second) {
            duplicate = value.get<std::string>();
        }
        return true;
    };
    try {
        auto json = nlohmann::ordered_json::parse(text, watch);
        if (!duplicate.empty()) {
            return std::unexpected(error::Json{"duplicate field `" + duplicate + "`"});
        }
        return json;
    } catch (const nlohmann::ordered_json::exception& failure) {
        std::string message = failure.what();
        // The token last read may be a secret that a quote or an escape left open.
        if (const auto quoted = message.find(k_last_read);
            quoted != std::string::npos && may_hold_secret(text)) {
            message.erase(quoted);
        }
        return std::unexpected(error::Json{std::move(message)});
    }
}

namespace json_record {
namespace {

error::AppError fault(std::string description) {
    return error::Json{std::move(description)};
}

// Reads a value that `is` accepts into `target` as it is; any other is `expected` refused.
template <class T>
MemberReader plain(T& target, bool (Json::*is)() const noexcept, std::string_view expected) {
    return [&target, is, expected](const Json& value) -> error::Result<void> {
        if (!(value.*is)()) {
            return std::unexpected(invalid_type(value, expected));
        }
        target = value.get<T>();
        return {};
    };
}

// "integer", "string", ...: how a secret value is named.
std::string kind_of(const Json& value) {
    if (value.is_null()) {
        return "null";
    }
    if (value.is_boolean()) {
        return "boolean";
    }
    if (value.is_number_integer()) {
        return "integer";
    }
    if (value.is_number()) {
        return "floating point";
    }
    if (value.is_string()) {
        return "string";
    }
    return value.is_object() ? "map" : "sequence";
}

}  // namespace

error::AppError invalid_type(const Json& value, std::string_view expected) {
    return fault(fmt::format("invalid type: {}, expected {}", describe(value), expected));
}

std::string describe_member(std::string_view key, const Json& value) {
    const SecretMember secret(names_secret(key));
    return describe(value);
}

std::string describe(const Json& value) {
    if (t_secret_depth > 0) {
        return kind_of(value);
    }
    if (value.is_null()) {
        return "null";
    }
    if (value.is_boolean()) {
        return fmt::format("boolean `{}`", value.get<bool>());
    }
    if (value.is_number_unsigned()) {
        return fmt::format("integer `{}`", value.get<std::uint64_t>());
    }
    if (value.is_number_integer()) {
        return fmt::format("integer `{}`", value.get<std::int64_t>());
    }
    if (value.is_number()) {
        std::string number = fmt::format("{}", value.get<double>());
        if (number.find_first_of(".eEn") == std::string::npos) {
            number += ".0";
        }
        return fmt::format("floating point `{}`", number);
    }
    if (value.is_string()) {
        return fmt::format("string {:?}", value.get<std::string>());
    }
    return value.is_object() ? "map" : "sequence";
}

error::Result<void> read_object(const Json& object, std::string_view type_name,
                                std::span<const Field> fields) {
    if (!object.is_object()) {
        return std::unexpected(invalid_type(object, fmt::format("struct {}", type_name)));
    }
    std::vector<bool> seen(fields.size(), false);
    for (const auto& [key, value] : object.items()) {
        const auto field = std::find_if(fields.begin(), fields.end(),
                                        [&key](const Field& f) { return f.key == key; });
        if (field == fields.end()) {
            continue;
        }
        seen[static_cast<std::size_t>(field - fields.begin())] = true;
        if (!field->required && value.is_null()) {
            continue;
        }
        const SecretMember secret(names_secret(field->key));
        if (auto read = field->read(value); !read) {
            return read;
        }
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (!seen[i] && fields[i].required && !fields[i].omissible) {
            return std::unexpected(fault(fmt::format("missing field `{}`", fields[i].key)));
        }
    }
    return {};
}

error::Result<void> read_record(const Json& value, std::string_view type_name,
                                std::span<const Field> fields) {
    if (!value.is_array()) {
        return read_object(value, type_name, fields);
    }
    const std::size_t given = value.size();
    const auto expected = [&] {
        return fmt::format("struct {} with {} element{}", type_name, fields.size(),
                           fields.size() == 1 ? "" : "s");
    };
    if (given > fields.size()) {
        return std::unexpected(
            fault(fmt::format("invalid length {}, expected {}", given, expected())));
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
        const Field& field = fields[i];
        if (i >= given) {
            if (field.required && field.omissible) {
                continue;
            }
            return std::unexpected(
                fault(fmt::format("invalid length {}, expected {}", given, expected())));
        }
        if (!field.required && value[i].is_null()) {
            continue;
        }
        const SecretMember secret(names_secret(field.key));
        if (auto read = field.read(value[i]); !read) {
            return read;
        }
    }
    return {};
}

MemberReader text(std::string& target) {
    return plain(target, &Json::is_string, "a string");
}

MemberReader optional_text(std::optional<std::string>& target) {
    // A failed read fails the whole record, so the emplaced text is never seen.
    return [&target](const Json& value) { return text(target.emplace())(value); };
}

MemberReader number(double& target) {
    return plain(target, &Json::is_number, "f64");
}

MemberReader boolean(bool& target) {
    return plain(target, &Json::is_boolean, "a boolean");
}

MemberReader optional_boolean(std::optional<bool>& target) {
    return [&target](const Json& value) { return boolean(target.emplace())(value); };
}

MemberReader optional_u32(std::optional<std::uint32_t>& target) {
    return [&target](const Json& value) -> error::Result<void> {
        if (value.is_number_unsigned() && value.get<std::uint64_t>() <= UINT32_MAX) {
            target = static_cast<std::uint32_t>(value.get<std::uint64_t>());
            return {};
        }
        if (value.is_number_integer()) {
            return std::unexpected(
                fault(fmt::format("invalid value: {}, expected u32", describe(value))));
        }
        return std::unexpected(invalid_type(value, "u32"));
    };
}

MemberReader optional_text_list(std::optional<std::vector<std::string>>& target) {
    return [&target](const Json& value) -> error::Result<void> {
        if (value.is_null()) {
            target.reset();
            return {};
        }
        std::vector<std::string> texts;
        auto read = for_each_element(
            value, [&texts](const Json& element) { return text(texts.emplace_back())(element); });
        if (!read) {
            return read;
        }
        target = std::move(texts);
        return {};
    };
}

error::Result<void> for_each_element(
    const Json& array, const std::function<error::Result<void>(const Json&)>& read_element) {
    if (!array.is_array()) {
        return std::unexpected(invalid_type(array, "a sequence"));
    }
    for (const auto& element : array) {
        if (auto read = read_element(element); !read) {
            return read;
        }
    }
    return {};
}

}  // namespace json_record

}  // namespace corlen::infra
