// The one error type of the program. Every fallible operation returns
// `std::expected<T, AppError>`; front ends turn an error into one of its two texts.
//
// Thread safety: an AppError is a plain value; distinct objects may be used from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>

#include <fmt/format.h>

namespace corlen::error {

// The variants, in declaration order. Each owns its payload.
struct Validation {
    std::string message;
};
struct Network {
    std::string description;  // the HTTP client's own account of the failure
};
struct GcsConnection {
    std::string message;
};
struct FirestoreConnection {
    std::string message;
};
struct FirestoreQuery {
    std::string message;
};
struct FirestoreAuth {
    std::string message;
};
struct PermissionDenied {
    std::string message;
};
struct NotFound {
    std::string what;  // names the missing thing: "Backup 'x'"
};
struct DockerNotRunning {};
struct Docker {
    std::string message;
};
struct MySqlConnection {
    std::string message;
};
struct DiskSpaceLow {
    std::uint64_t available_gb = 0;
    std::uint64_t required_gb = 0;
};
struct InvalidConfig {
    std::string message;
};
struct Io {
    std::error_code code;     // lets callers tell, say, a missing file from a refused one
    std::string description;  // the system's description, with the path where one is known
};
struct Json {
    std::string description;  // the JSON reader's or writer's own account
};
struct Internal {
    std::string message;
};
// Work that ran but left something out, which the message names ("Backup incomplete: ...").
struct Incomplete {
    std::string message;
};
// Work refused because other work that excludes it runs now; trying again later may succeed.
struct Busy {
    std::string message;
};

class AppError {
  public:
    using Variant =
        std::variant<Validation, Network, GcsConnection, FirestoreConnection, FirestoreQuery,
                     FirestoreAuth, PermissionDenied, NotFound, DockerNotRunning, Docker,
                     MySqlConnection, DiskSpaceLow, InvalidConfig, Io, Json, Internal, Incomplete,
                     Busy>;

    template <class T>
    requires std::is_constructible_v<Variant, T&&> AppError(T&& value)
        : m_value(std::forward<T>(value)) {}  // NOLINT: implicit by design

    [[nodiscard]] const Variant& value() const { return m_value; }

    template <class T>
    [[nodiscard]] bool is() const {
        return std::holds_alternative<T>(m_value);
    }

    // The payload when the error is a `T`, else nullptr. Owned by the error.
    template <class T>
    [[nodiscard]] const T* get_if() const {
        return std::get_if<T>(&m_value);
    }

  private:
    Variant m_value;
};

// The display text: names the failure with its detail ("Backup 'x' not found").
[[nodiscard]] std::string app_error_display(const AppError& error);

// The short sentence for the person at the screen; the display text for most variants.
[[nodiscard]] std::string user_message(const AppError& error);

// The variant's name and payload, for test failures and debugging.
[[nodiscard]] std::string debug_string(const AppError& error);

// What went wrong, to follow a caller's own words ("Cannot copy cert: <reason>"): an `Io` error's
// description without the "File operation failed" frame, else the display text.
[[nodiscard]] std::string reason_text(const AppError& error);

// An `Io` error from a failed system call on `path`: "<path>: <system message>".
[[nodiscard]] AppError io_error(std::error_code code, std::string_view path);

// An `Io` error from `errno` after a failed system call on `path`.
[[nodiscard]] AppError io_error_from_errno(std::string_view path);

template <class T>
using Result = std::expected<T, AppError>;

}  // namespace corlen::error

template <>
struct fmt::formatter<corlen::error::AppError> : fmt::formatter<std::string_view> {
    auto format(const corlen::error::AppError& error, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(corlen::error::app_error_display(error),
                                                        ctx);
    }
};
