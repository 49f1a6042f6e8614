#include "config/program_settings.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include "config/paths.hpp"
#include "infra/files.hpp"
#include "infra/text.hpp"

namespace corlen::config {
namespace {

constexpr std::size_t k_password_length = 32;
constexpr std::string_view k_alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

bool is_registry_prefix(std::string_view text) {
    const auto allowed = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               std::string_view("._-:/").find(c) != std::string_view::npos;
    };
    return !text.empty() && text.front() != '/' && text.back() != '/' &&
           std::ranges::all_of(text, allowed);
}

bool is_password(std::string_view text) {
    return !text.empty() && std::ranges::all_of(text, [](char c) {
        return k_alphabet.find(c) != std::string_view::npos;
    });
}

error::Result<std::string> random_password() {
    std::string password;
    // Rejection sampling keeps every letter equally likely.
    constexpr unsigned k_limit = 256 - (256 % k_alphabet.size());
    while (password.size() < k_password_length) {
        std::array<unsigned char, 64> bytes{};
        const ssize_t got = getrandom(bytes.data(), bytes.size(), 0);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::unexpected(error::io_error_from_errno("getrandom"));
        }
        for (ssize_t i = 0; i < got && password.size() < k_password_length; ++i) {
            if (bytes[static_cast<std::size_t>(i)] < k_limit) {
                password.push_back(k_alphabet[bytes[static_cast<std::size_t>(i)] % k_alphabet.size()]);
            }
        }
    }
    return password;
}

error::Result<std::string> read_password(const std::filesystem::path& path) {
    auto text = infra::read_state_file(path);
    if (!text) {
        return std::unexpected(text.error());
    }
    std::string password(infra::trim(*text));
    if (!is_password(password)) {
        return std::unexpected(error::InvalidConfig{
            path.string() + " holds no usable broker password (letters and digits only)"});
    }
    return password;
}

// Written whole beside its place and linked there: link refuses an existing name, so of two
// first set-ups at once one publishes its value and the other reads it, never a half-written file.
error::Result<bool> create_password_file(const std::filesystem::path& path,
                                         std::string_view password) {
    const mode_t mode = infra::new_file_mode(infra::FileAccess::private_,
                                             infra::is_group_shared(path.parent_path()));
    const std::filesystem::path temporary =
        path.string() + "." + std::to_string(::getpid()) + ".tmp";
    infra::UniqueFd fd(
        ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode));
    if (!fd) {
        return std::unexpected(error::io_error_from_errno(temporary.string()));
    }
    const auto fail = [&](error::AppError failure) -> error::Result<bool> {
        ::unlink(temporary.c_str());
        return std::unexpected(std::move(failure));
    };
    if (auto written = infra::write_all(fd.get(), std::string(password) + "\n", path.string());
        !written) {
        return fail(written.error());
    }
    if (::fchmod(fd.get(), mode) != 0 || ::fsync(fd.get()) != 0) {
        return fail(error::io_error_from_errno(temporary.string()));
    }
    fd.reset();
    const bool linked = ::link(temporary.c_str(), path.c_str()) == 0;
    const int link_errno = errno;
    ::unlink(temporary.c_str());
    if (!linked && link_errno != EEXIST) {
        return std::unexpected(error::io_error(std::error_code(link_errno, std::generic_category()),
                                               path.string()));
    }
    return linked;
}

}  // namespace

std::string image_registry() {
    const char* value = std::getenv(std::string(k_image_registry_variable).c_str());
    if (value != nullptr && is_registry_prefix(value)) {
        return value;
    }
    return std::string(k_default_image_registry);
}

std::optional<std::string> container_registry() {
    const std::string registry = image_registry();
    const auto slash = registry.find('/');
    if (slash == std::string::npos) {
        return std::nullopt;
    }
    return std::string(k_container_registry_host) + registry.substr(slash);
}

std::filesystem::path broker_password_path() {
    return config_dir() / "broker-password";
}

error::Result<std::string> broker_password() {
    const auto path = broker_password_path();
    std::error_code ignored;
    if (std::filesystem::exists(path, ignored)) {
        return read_password(path);
    }
    if (auto made = infra::make_directories(path.parent_path()); !made) {
        return std::unexpected(made.error());
    }
    auto password = random_password();
    if (!password) {
        return password;
    }
    auto created = create_password_file(path, *password);
    if (!created) {
        return std::unexpected(created.error());
    }
    return *created ? *password : read_password(path);
}

}  // namespace corlen::config
