#include "config/program_settings.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>

#include <sys/random.h>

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
                password.push_back(
                    k_alphabet[bytes[static_cast<std::size_t>(i)] % k_alphabet.size()]);
            }
        }
    }
    return password;
}

constexpr std::string_view k_broker_password_file = "broker-password";

error::Result<std::string> read_password(const infra::Directory& folder) {
    auto text = infra::read_state_file(folder, k_broker_password_file);
    if (!text) {
        return std::unexpected(text.error());
    }
    std::string password(infra::trim(*text));
    if (!is_password(password)) {
        return std::unexpected(
            error::InvalidConfig{(folder / k_broker_password_file).string() +
                                 " holds no usable broker password (letters and digits only)"});
    }
    return password;
}

// Written whole under a fresh name and published only where no file is yet: of two first set-ups
// at once one publishes its value and the other reads it, never a half-written file. Everything
// goes through the open folder, which members of its group may write: a name they plant is
// neither written through nor waited on.
error::Result<bool> create_password_file(const infra::Directory& folder,
                                         std::string_view password) {
    auto file = infra::NewFile::create(folder, k_broker_password_file, infra::FileAccess::private_);
    if (!file) {
        return std::unexpected(std::move(file.error()));
    }
    if (auto written = file->write(std::string(password) + "\n"); !written) {
        return std::unexpected(std::move(written.error()));
    }
    return file->commit_new();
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
    return config_dir() / k_broker_password_file;
}

error::Result<std::string> broker_password() {
    const auto folder = infra::make_real_directories(config_dir(), {});
    if (!folder) {
        return std::unexpected(folder.error());
    }
    if (folder->contains(k_broker_password_file)) {
        return read_password(*folder);
    }
    auto password = random_password();
    if (!password) {
        return password;
    }
    auto created = create_password_file(*folder, *password);
    if (!created) {
        return std::unexpected(created.error());
    }
    return *created ? *password : read_password(*folder);
}

}  // namespace corlen::config
