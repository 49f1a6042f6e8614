#include "logs/log_files.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <functional>
#include <iterator>
#include <limits>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "config/config.hpp"
#include "config/paths.hpp"
#include "infra/files.hpp"
#include "infra/text.hpp"

namespace corlen::logs {
namespace {

namespace fs = std::filesystem;
using error::AppError;
using error::Result;

constexpr std::uint64_t k_mib = 1'048'576;
constexpr std::size_t k_block_size = 64 * 1024;
constexpr std::uint64_t k_no_end = std::numeric_limits<std::uint64_t>::max();

bool is_denied_name(std::string_view name) {
    if (!infra::is_valid_utf8(name)) {
        return false;
    }
    return std::ranges::find(DENIED_LOG_FILE_NAMES, infra::to_lower(name)) !=
           DENIED_LOG_FILE_NAMES.end();
}

// The extension is the text after the last "."; a name whose only "." leads has none.
bool has_log_extension(std::string_view name) {
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) {
        return false;
    }
    return std::ranges::find(k_log_file_extensions, infra::to_lower(name.substr(dot + 1))) !=
           k_log_file_extensions.end();
}

// Whole components, so "/var/logger" is not inside "/var/log".
bool is_within(const fs::path& path, const fs::path& root) {
    auto part = path.begin();
    for (const fs::path& root_part : root) {
        if (part == path.end() || *part != root_part) {
            return false;
        }
        ++part;
    }
    return true;
}

// A Compose file at "/" or above the configuration directory would open the whole file system,
// or `corlen.toml`'s neighbours such as the service-account key, to the viewer.
bool is_too_wide(const fs::path& resolved_root) {
    std::error_code error;
    const fs::path config = fs::weakly_canonical(config::config_dir(), error);
    return resolved_root == resolved_root.root_path() ||
           is_within(error ? config::config_dir() : config, resolved_root);
}

std::optional<fs::path> compose_dir() {
    const auto config = config::load_config();
    if (!config || config->docker_compose_path.empty()) {
        return std::nullopt;
    }
    const fs::path compose(config->docker_compose_path);
    if (!compose.has_relative_path() || compose.parent_path().empty()) {
        return std::nullopt;
    }
    std::error_code error;
    const fs::path resolved = fs::weakly_canonical(compose.parent_path(), error);
    if (error || is_too_wide(resolved)) {
        return std::nullopt;
    }
    return compose.parent_path();
}

// The canonical allowed roots, in order; one that cannot be resolved is left out.
std::vector<fs::path> canonical_roots() {
    std::vector<fs::path> roots;
    std::error_code error;
    for (const fs::path& root :
         {config::config_dir(), fs::path("/var/log"), fs::path("/usr/local/var/log")}) {
        if (fs::path resolved = fs::canonical(root, error); !error) {
            roots.push_back(std::move(resolved));
        }
    }
    // Checked again on the form compared against: a link may have changed since.
    if (auto compose = compose_dir()) {
        if (fs::path resolved = fs::canonical(*compose, error); !error && !is_too_wide(resolved)) {
            roots.push_back(std::move(resolved));
        }
    }
    return roots;
}

AppError access_refused(std::string_view name) {
    return error::PermissionDenied{fmt::format("Access to '{}' is not allowed", name)};
}

std::string format_modified(std::time_t seconds) {
    std::tm utc{};
    if (seconds < 0 || ::gmtime_r(&seconds, &utc) == nullptr) {
        return "";
    }
    std::array<char, 64> text{};
    const std::size_t length = std::strftime(text.data(), text.size(), "%Y-%m-%d %H:%M:%S", &utc);
    return std::string(text.data(), length);
}

// Opens the canonical `path` one component at a time with O_NOFOLLOW, so a symbolic link swapped
// in anywhere along it after the check cannot redirect the read. Returns -1 with errno set.
int open_without_links(const fs::path& path) {
#ifdef O_PATH
    constexpr int k_directory_flags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
#else
    constexpr int k_directory_flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
#endif
    // O_NONBLOCK: a FIFO swapped in must not hang the open; it is refused after fstat.
    constexpr int k_file_flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    int fd = ::open(path.root_path().c_str(), k_directory_flags & ~O_NOFOLLOW);
    std::vector<fs::path> parts(std::next(path.begin()), path.end());
    for (std::size_t i = 0; fd >= 0 && i < parts.size(); ++i) {
        const int flags = i + 1 == parts.size() ? k_file_flags : k_directory_flags;
        const int next = ::openat(fd, parts[i].c_str(), flags);
        const int saved = errno;
        ::close(fd);
        errno = saved;
        fd = next;
    }
    return fd;
}

struct OpenLog {
    infra::UniqueFd fd;
    std::uint64_t size = 0;
};

// Opens the validated `path` and makes sure the opened file is the regular file that was checked.
Result<OpenLog> open_checked(const fs::path& path) {
    struct stat checked {};
    if (::stat(path.c_str(), &checked) != 0) {
        return std::unexpected(error::io_error_from_errno(path.string()));
    }
    infra::UniqueFd fd(open_without_links(path));
    if (!fd) {
        return std::unexpected(error::io_error_from_errno(path.string()));
    }
    struct stat opened {};
    if (::fstat(fd.get(), &opened) != 0) {
        return std::unexpected(error::io_error_from_errno(path.string()));
    }
    if (opened.st_dev != checked.st_dev || opened.st_ino != checked.st_ino) {
        // Replaced in between, by log rotation for example; another try will see the new file.
        return std::unexpected(error::io_error(
            std::make_error_code(std::errc::resource_unavailable_try_again), path.string()));
    }
    if (!S_ISREG(opened.st_mode)) {
        const auto code =
            S_ISDIR(opened.st_mode) ? std::errc::is_a_directory : std::errc::invalid_argument;
        return std::unexpected(error::io_error(std::make_error_code(code), path.string()));
    }
    // A second name for a file can sit inside a root while the file belongs elsewhere: a hard
    // link "leak.log" to `corlen.toml` passes every name and path check.
    if (opened.st_nlink > 1) {
        return std::unexpected(error::PermissionDenied{
            fmt::format("Access to '{}' is not allowed: the file has more than one hard link",
                        path.filename().string())});
    }
    return OpenLog{std::move(fd), static_cast<std::uint64_t>(opened.st_size)};
}

// Reads up to `size` bytes at `position`; fewer only at the end of the file.
Result<std::size_t> read_at(int fd, char* buffer, std::size_t size, std::uint64_t position,
                            const fs::path& path) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t got =
            ::pread(fd, buffer + done, size - done, static_cast<off_t>(position + done));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            return std::unexpected(error::io_error_from_errno(path.string()));
        }
        if (got == 0) {
            break;
        }
        done += static_cast<std::size_t>(got);
    }
    return done;
}

AppError not_utf8(const fs::path& path) {
    return error::Io{std::make_error_code(std::errc::illegal_byte_sequence),
                     path.string() + ": stream did not contain valid UTF-8"};
}

// Where a UTF-8 sequence cut by the end of `bytes` begins, or `bytes.size()` when none is cut.
std::size_t complete_prefix(std::string_view bytes) {
    const std::size_t size = bytes.size();
    for (std::size_t back = 1; back <= std::min<std::size_t>(3, size); ++back) {
        const auto byte = static_cast<unsigned char>(bytes[size - back]);
        if ((byte & 0xC0) == 0x80) {
            continue;
        }
        const std::size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
        return length > back ? size - back : size;
    }
    return size;
}

struct StreamResult {
    std::uint64_t total_lines = 0;
    std::uint64_t end = 0;  // bytes actually read: the file may have shrunk meanwhile
    bool ends_with_lf = false;
    std::string selected;        // raw bytes of the chosen lines, line feeds included
    std::uint64_t last = 0;      // the chosen lines end before this one
    std::size_t line_start = 0;  // where the line being read begins in `selected`
};

// Feeds the bytes of one block to `result`: counts line feeds and keeps the bytes of the lines
// whose index lies in [`first`, `result.last`), as many whole lines as `k_max_page_bytes` holds
// (`last` is brought forward to the first that does not fit).
void take_block(std::string_view block, std::uint64_t first, StreamResult& result) {
    while (!block.empty()) {
        const std::size_t feed = block.find('\n');
        const std::size_t length = feed == std::string_view::npos ? block.size() : feed + 1;
        const std::uint64_t line = result.total_lines;
        if (line >= first && line < result.last) {
            if (result.selected.size() + length > k_max_page_bytes) {
                result.selected.resize(result.line_start);
                result.last = line;
            } else {
                result.selected.append(block.substr(0, length));
            }
        }
        if (feed == std::string_view::npos) {
            break;
        }
        ++result.total_lines;
        result.line_start = result.selected.size();
        block.remove_prefix(length);
    }
}

// One pass through the first `size` bytes with a fixed buffer: the line count, the UTF-8 check
// of the whole file (sequences cut by a block edge carried to the next block) and the raw bytes
// of lines [`first`, `last`) that fit a page.
Result<StreamResult> stream_lines(int fd, std::uint64_t size, std::uint64_t first,
                                  std::uint64_t last, const fs::path& path) {
    StreamResult result;
    result.last = last;
    std::vector<char> buffer(k_block_size + 4);
    std::size_t carried = 0;
    while (result.end < size) {
        const std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>(k_block_size, size - result.end));
        auto got = read_at(fd, buffer.data() + carried, want, result.end, path);
        if (!got) {
            return std::unexpected(got.error());
        }
        if (*got == 0) {
            break;
        }
        const std::string_view fresh(buffer.data() + carried, *got);
        take_block(fresh, first, result);
        result.end += *got;
        result.ends_with_lf = fresh.back() == '\n';
        const std::string_view checked(buffer.data(), carried + *got);
        const std::size_t whole = complete_prefix(checked);
        if (!infra::is_valid_utf8(checked.substr(0, whole))) {
            return std::unexpected(not_utf8(path));
        }
        carried = checked.size() - whole;
        std::memmove(buffer.data(), buffer.data() + whole, carried);
    }
    if (carried > 0) {
        return std::unexpected(not_utf8(path));
    }
    if (result.end > 0 && !result.ends_with_lf) {
        ++result.total_lines;
    }
    return result;
}

AppError line_too_long(std::uint64_t line) {
    return error::Validation{fmt::format("Line {} is longer than {} MB \u2014 too long to show",
                                         line + 1, k_max_page_bytes / k_mib)};
}

// Where the last `count` lines of the first `end` bytes begin, found by reading blocks backwards
// from the end and counting line feeds; no earlier than the last `k_max_page_bytes` bytes hold
// whole lines.
Result<std::uint64_t> tail_start(int fd, const StreamResult& scanned, std::uint64_t count,
                                 const fs::path& path) {
    // A final line feed ends the last line rather than beginning another.
    std::uint64_t position = scanned.end - (scanned.ends_with_lf ? 1 : 0);
    const std::uint64_t floor = scanned.end > k_max_page_bytes ? scanned.end - k_max_page_bytes : 0;
    // A line begins at `floor` only after a line feed just before it.
    const std::uint64_t stop = floor > 0 ? floor - 1 : 0;
    std::uint64_t feeds = 0;
    std::optional<std::uint64_t> earliest;
    std::vector<char> buffer(k_block_size);
    while (position > stop) {
        const auto want =
            static_cast<std::size_t>(std::min<std::uint64_t>(k_block_size, position - stop));
        position -= want;
        auto got = read_at(fd, buffer.data(), want, position, path);
        if (!got) {
            return std::unexpected(got.error());
        }
        for (std::size_t i = *got; i-- > 0;) {
            if (buffer[i] == '\n') {
                earliest = position + i + 1;
                if (++feeds == count) {
                    return *earliest;
                }
            }
        }
    }
    if (floor == 0) {
        return 0;
    }
    if (!earliest) {
        return std::unexpected(line_too_long(scanned.total_lines - 1));
    }
    return *earliest;
}

Result<std::string> read_range(int fd, std::uint64_t begin, std::uint64_t end,
                               const fs::path& path) {
    std::string text(static_cast<std::size_t>(end - begin), '\0');
    auto got = read_at(fd, text.data(), text.size(), begin, path);
    if (!got) {
        return std::unexpected(got.error());
    }
    text.resize(*got);
    return text;
}

LogFileContent make_content(const fs::path& path, std::string_view raw, std::uint64_t total,
                            std::uint64_t offset) {
    const auto lines = infra::split_lines(raw);
    return {infra::decode_utf8_lossy(path.string()), infra::join_lines(lines), total, offset,
            lines.size()};
}

Result<LogFileContent> read_tail(const OpenLog& file, std::uint64_t tail, const fs::path& path) {
    auto scanned = stream_lines(file.fd.get(), file.size, 0, 0, path);
    if (!scanned) {
        return std::unexpected(scanned.error());
    }
    auto start = tail_start(file.fd.get(), *scanned, tail, path);
    if (!start) {
        return std::unexpected(start.error());
    }
    auto text = read_range(file.fd.get(), *start, scanned->end, path);
    if (!text) {
        return std::unexpected(text.error());
    }
    LogFileContent content = make_content(path, *text, scanned->total_lines, 0);
    content.offset = content.total_lines - content.lines_returned;
    return content;
}

Result<LogFileContent> read_lines(const OpenLog& file, std::uint64_t first, std::uint64_t limit,
                                  const fs::path& path) {
    const std::uint64_t last = limit > k_no_end - first ? k_no_end : first + limit;
    auto scanned = stream_lines(file.fd.get(), file.size, first, last, path);
    if (!scanned) {
        return std::unexpected(scanned.error());
    }
    const std::uint64_t total = scanned->total_lines;
    if (scanned->last == first && first < total && first < last) {
        return std::unexpected(line_too_long(first));
    }
    return make_content(path, scanned->selected, total, std::min(first, total));
}

}  // namespace

std::vector<LogSource> known_log_sources() {
    std::vector<LogSource> sources = {
        {"Corlen", config::config_dir().string(), "corlen"},
        {"System Logs", "/var/log", "system"},
        {std::string(k_local_logs_name), "/usr/local/var/log", "system"},
    };
    if (auto compose = compose_dir()) {
        sources.push_back({"Docker Compose", compose->string(), "docker"});
    }
    return sources;
}

Result<fs::path> validate_log_path(std::string_view path) {
    // The system would read the path only up to its first NUL: another file than the one named.
    if (path.find('\0') != std::string_view::npos) {
        return std::unexpected(
            error::Validation{fmt::format("Cannot resolve path '{}': the path holds a NUL byte",
                                          infra::escape_control_characters(path))});
    }
    std::error_code error;
    fs::path canonical = fs::canonical(fs::path(path), error);
    if (error) {
        return std::unexpected(error::Validation{fmt::format("Cannot resolve path '{}': {}",
                                                             infra::escape_control_characters(path),
                                                             error.message())});
    }
    const std::string name = canonical.filename().string();
    if (is_denied_name(name)) {
        return std::unexpected(access_refused(name));
    }
    for (const fs::path& root : canonical_roots()) {
        if (is_within(canonical, root)) {
            return canonical;
        }
    }
    return std::unexpected(error::PermissionDenied{
        fmt::format("Path '{}' is outside allowed log directories", canonical.string())});
}

Result<std::vector<LogFileInfo>> list_log_dir(std::string_view path) {
    auto directory = validate_log_path(path);
    if (!directory) {
        return std::unexpected(directory.error());
    }
    std::vector<LogFileInfo> files;
    if (auto scanned = scan_log_dir(*directory, 0, files); !scanned) {
        return std::unexpected(scanned.error());
    }
    std::ranges::stable_sort(files, std::greater<>{}, &LogFileInfo::modified_at);
    return files;
}

std::vector<LogFileInfo> list_known_log_files() {
    std::vector<LogFileInfo> files;
    for (const LogSource& source : known_log_sources()) {
        if (auto listed = list_log_dir(source.path)) {
            std::ranges::move(*listed, std::back_inserter(files));
        }
    }
    std::ranges::stable_sort(files, std::greater<>{}, &LogFileInfo::modified_at);
    return files;
}

Result<void> scan_log_dir(const fs::path& directory, unsigned depth,
                          std::vector<LogFileInfo>& out) {
    if (depth > k_max_scan_depth) {
        return {};
    }
    std::error_code error;
    for (fs::directory_iterator entry(directory, error), end; !error && entry != end;
         entry.increment(error)) {
        const fs::path& path = entry->path();
        std::error_code kind_error;
        if (fs::is_directory(path, kind_error)) {
            if (auto scanned = scan_log_dir(path, depth + 1, out); !scanned) {
                return scanned;
            }
            continue;
        }
        const std::string name = path.filename().string();
        struct stat own {};
        if (!has_log_extension(name) || is_denied_name(name) || ::lstat(path.c_str(), &own) != 0) {
            continue;
        }
        out.push_back({infra::decode_utf8_lossy(name), infra::decode_utf8_lossy(path.string()),
                       static_cast<std::uint64_t>(own.st_size), format_modified(own.st_mtime)});
    }
    return {};
}

Result<LogFileContent> read_log_page(std::string_view path, std::optional<std::uint64_t> tail,
                                     std::optional<std::uint64_t> offset,
                                     std::optional<std::uint64_t> limit) {
    auto canonical = validate_log_path(path);
    if (!canonical) {
        return std::unexpected(canonical.error());
    }
    // The roots also hold configuration and Compose environment files; only logs are shown.
    const std::string name = canonical->filename().string();
    if (!has_log_extension(name)) {
        return std::unexpected(access_refused(name));
    }
    auto file = open_checked(*canonical);
    if (!file) {
        return std::unexpected(file.error());
    }
    // The same rule as the branches below: a zero tail reads the whole file, offset or not.
    const bool whole = tail ? *tail == 0 : !offset;
    if (file->size > k_max_unpaged_bytes && whole) {
        return std::unexpected(error::Validation{
            fmt::format("File is {} MB \u2014 use tail or pagination to read large files",
                        file->size / k_mib)});
    }
    if (tail && *tail != 0) {
        return read_tail(*file, *tail, *canonical);
    }
    if (!tail && offset) {
        return read_lines(*file, *offset, limit.value_or(k_default_page_limit), *canonical);
    }
    return read_lines(*file, 0, k_no_end, *canonical);
}

nlohmann::ordered_json to_json(const LogSource& source) {
    return {{"name", source.name}, {"path", source.path}, {"source_type", source.source_type}};
}

nlohmann::ordered_json to_json(const LogFileInfo& info) {
    return {{"name", info.name},
            {"path", info.path},
            {"size_bytes", info.size_bytes},
            {"modified_at", info.modified_at}};
}

nlohmann::ordered_json to_json(const LogFileContent& content) {
    return {{"path", content.path},
            {"content", content.content},
            {"total_lines", content.total_lines},
            {"offset", content.offset},
            {"lines_returned", content.lines_returned}};
}

}  // namespace corlen::logs
