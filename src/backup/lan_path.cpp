#include "backup/lan_path.hpp"

#include <cerrno>
#include <system_error>

#include <sys/stat.h>
#include <unistd.h>

#include "error/error.hpp"
#include "infra/files.hpp"

namespace corlen::backup {

std::expected<void, std::string> validate_lan_path(const std::filesystem::path& path) {
    struct stat info {};
    if (path.empty() || ::stat(path.c_str(), &info) != 0) {
        return std::unexpected(std::string("Path does not exist"));
    }
    if (!S_ISDIR(info.st_mode)) {
        return std::unexpected(std::string("Path is not a directory"));
    }
    // Others write to a share: the probe goes to a fresh name and is renamed into place, so a
    // link planted under the probe's name is replaced, not followed; all of it in the folder as
    // opened, so a link swapped in for it meanwhile takes nothing elsewhere.
    auto folder = infra::Directory::open(path);
    auto written = folder ? infra::write_file_atomic(*folder, k_lan_probe_file, k_lan_probe_content)
                          : error::Result<void>(std::unexpected(folder.error()));
    if (!written) {
        const auto* io = written.error().get_if<error::Io>();
        return std::unexpected(
            "Path is not writable: " +
            (io != nullptr && io->code ? io->code.message() : error::reason_text(written.error())));
    }
    (void)folder->remove(k_lan_probe_file);
    return {};
}

}  // namespace corlen::backup
