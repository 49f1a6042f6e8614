#include "config/state_files.hpp"

#include <algorithm>
#include <array>
#include <string>

#include "config/config.hpp"
#include "config/key_file.hpp"
#include "config/paths.hpp"
#include "config/program_settings.hpp"

namespace corlen::config {
namespace {

char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool same_ignoring_case(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) { return lower(x) == lower(y); });
}

}  // namespace

bool is_own_state_file(std::string_view name) {
    const std::array<std::string, 11> own = {
        config_file_path().filename().string(),
        credentials_file_path().filename().string(),
        broker_password_path().filename().string(),
        daemon_log_path().filename().string(),
        downloads_path().filename().string(),
        std::string(k_backup_history_file),
        std::string(k_update_history_file),
        std::string(k_shell_audit_file),
        std::string(k_binlog_state_file),
        std::string(k_certs_folder),
        std::string(k_backups_folder),
    };
    const bool lock = name.size() >= k_lock_file_suffix.size() &&
                      same_ignoring_case(name.substr(name.size() - k_lock_file_suffix.size()),
                                         k_lock_file_suffix);
    return lock || std::ranges::any_of(own, [&](const std::string& file) {
               return same_ignoring_case(file, name);
           });
}

}  // namespace corlen::config
