#include "daemon/routes/config_answer.hpp"

#include <algorithm>
#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <tuple>

#include <sys/stat.h>

namespace corlen::daemon {
namespace {

// A file changed this recently is read afresh at each request: its times have the kernel's
// coarse clock (milliseconds apart), so two writes of the same size within one tick look alike.
constexpr std::time_t k_settled_seconds = 2;

struct FileIdentity {
    dev_t device{};
    ino_t inode{};
    off_t size{};
    std::tuple<std::time_t, long> modified;
    std::tuple<std::time_t, long> changed;
    bool operator==(const FileIdentity&) const = default;
};

// Absent when the file cannot be examined (missing among others).
std::optional<FileIdentity> identity_of(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        return std::nullopt;
    }
#if defined(__APPLE__)
    const timespec& modified = info.st_mtimespec;
    const timespec& changed = info.st_ctimespec;
#else
    const timespec& modified = info.st_mtim;
    const timespec& changed = info.st_ctim;
#endif
    return FileIdentity{info.st_dev,
                        info.st_ino,
                        info.st_size,
                        {modified.tv_sec, modified.tv_nsec},
                        {changed.tv_sec, changed.tv_nsec}};
}

bool settled(const FileIdentity& file) {
    const std::time_t now = std::time(nullptr);
    const std::time_t latest = std::max(std::get<0>(file.modified), std::get<0>(file.changed));
    // A clock set back makes the file look new: read afresh, rather than trust it.
    return now >= latest && now - latest >= k_settled_seconds;
}

struct Kept {
    FileIdentity file;
    http::Response answer;
};

}  // namespace

http::Response config_answer(ConfigAnswer make) {
    static const std::string path = config::config_file_path().string();
    thread_local std::map<ConfigAnswer, Kept> kept;
    const auto before = identity_of(path);
    const auto found = kept.find(make);
    if (before && found != kept.end() && found->second.file == *before) {
        return found->second.answer;
    }
    const auto loaded = config::load_config();
    http::Response answer = make(loaded);
    // Kept only when the file read is the one examined before: it did not change meanwhile.
    if (loaded && before && settled(*before) && identity_of(path) == before) {
        kept.insert_or_assign(make, Kept{*before, answer});
    } else if (found != kept.end()) {
        kept.erase(found);
    }
    return answer;
}

}  // namespace corlen::daemon
