#include "config/history_file.hpp"

#include "infra/files.hpp"

namespace corlen::config {

error::Result<void> save_history_file(const std::filesystem::path& path,
                                      const std::expected<std::string, std::string>& text,
                                      std::string_view serialize_error_prefix,
                                      infra::FileAccess access) {
    if (!text) {
        return std::unexpected(
            error::InvalidConfig{std::string(serialize_error_prefix) + text.error()});
    }
    if (auto made = infra::make_directories(path.parent_path()); !made) {
        return made;
    }
    return infra::write_file_atomic(path, *text, access);
}

}  // namespace corlen::config
