#include "infra/logging.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <memory>
#include <mutex>

#include <fcntl.h>
#include <fmt/color.h>
#include <spdlog/details/log_msg.h>
#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include "infra/files.hpp"
#include "infra/text.hpp"
#include "infra/time_format.hpp"

namespace corlen::infra::log {
namespace {

struct Destination {
    Filter filter;
    Colour colour = Colour::off;
    std::shared_ptr<spdlog::sinks::sink> sink;
};

std::atomic<std::shared_ptr<const Destination>> g_destination;

// Sets `level` (absent for "off") and returns true when `word` names a level.
bool parse_level(std::string_view word, std::optional<Level>& level) {
    std::string lower(word);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (lower == "off") {
        level.reset();
        return true;
    }
    static constexpr std::pair<std::string_view, Level> k_levels[] = {
        {"trace", Level::trace}, {"debug", Level::debug}, {"info", Level::info},
        {"warn", Level::warn},   {"error", Level::error},
    };
    for (const auto& [name, value] : k_levels) {
        if (lower == name) {
            level = value;
            return true;
        }
    }
    return false;
}

bool valid_target(std::string_view target) {
    return !target.empty() && std::all_of(target.begin(), target.end(), [](unsigned char c) {
        return std::isalnum(c) || c == '_' || c == ':' || c == '-' || c == '.';
    });
}

// `target` is `scope` or lies below it ("tavo_corlen::backup" lies below "tavo_corlen").
bool within(std::string_view target, std::string_view scope) {
    return target == scope ||
           (target.starts_with(scope) && target.substr(scope.size()).starts_with("::"));
}

std::string_view level_text(Level level) {
    switch (level) {
        case Level::trace:
            return "TRACE";
        case Level::debug:
            return "DEBUG";
        case Level::info:
            return " INFO";
        case Level::warn:
            return " WARN";
        case Level::error:
            return "ERROR";
    }
    return "?????";
}

fmt::text_style level_style(Level level) {
    switch (level) {
        case Level::trace:
            return fmt::fg(fmt::terminal_color::magenta);
        case Level::debug:
            return fmt::fg(fmt::terminal_color::blue);
        case Level::info:
            return fmt::fg(fmt::terminal_color::green);
        case Level::warn:
            return fmt::fg(fmt::terminal_color::yellow);
        case Level::error:
            return fmt::fg(fmt::terminal_color::red);
    }
    return {};
}

spdlog::level::level_enum to_spdlog(std::optional<Level> level) {
    if (!level) {
        return spdlog::level::off;
    }
    return static_cast<spdlog::level::level_enum>(static_cast<int>(*level));
}

// Carries records of the spdlog default logger into our filter and destination.
class ForwardingSink final : public spdlog::sinks::sink {
  public:
    void log(const spdlog::details::log_msg& msg) override {
        Level level = Level::error;
        switch (msg.level) {
            case spdlog::level::trace:
                level = Level::trace;
                break;
            case spdlog::level::debug:
                level = Level::debug;
                break;
            case spdlog::level::info:
                level = Level::info;
                break;
            case spdlog::level::warn:
                level = Level::warn;
                break;
            case spdlog::level::off:
                return;
            default:
                break;
        }
        const std::string_view name(msg.logger_name.data(), msg.logger_name.size());
        write(level, name.empty() ? "spdlog" : name,
              std::string_view(msg.payload.data(), msg.payload.size()));
    }
    void flush() override {}
    void set_pattern(const std::string&) override {}
    void set_formatter(std::unique_ptr<spdlog::formatter>) override {}
};

void install(Filter filter, Colour colour, std::shared_ptr<spdlog::sinks::sink> sink) {
    sink->set_formatter(std::make_unique<spdlog::pattern_formatter>(
        "%v", spdlog::pattern_time_type::utc, std::string("\n")));
    const auto most_verbose = filter.most_verbose();
    g_destination.store(std::make_shared<const Destination>(
        Destination{std::move(filter), colour, std::move(sink)}));
    auto forwarding = std::make_shared<spdlog::logger>("", std::make_shared<ForwardingSink>());
    forwarding->set_level(to_spdlog(most_verbose));
    spdlog::set_default_logger(std::move(forwarding));
}

// Opens the log file `name` in the directory `dir` for appending. A link in its place (planted
// by a member of a shared directory's group) is removed and a file made instead; a FIFO or any
// other special file is refused without blocking on it.
error::Result<UniqueFd> open_log_file(int dir, const std::string& name, bool shared,
                                      const std::filesystem::path& shown) {
    // In a directory shared with its group the log is the group's to read, never to rewrite.
    const mode_t mode = shared ? new_file_mode(FileAccess::private_, true) : 0666;
    constexpr int k_flags = O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
    UniqueFd fd(::openat(dir, name.c_str(), k_flags, mode));
    if (!fd && errno == ELOOP && ::unlinkat(dir, name.c_str(), 0) == 0) {
        fd.reset(::openat(dir, name.c_str(), k_flags | O_EXCL, mode));
    }
    struct stat info {};
    if (!fd || ::fstat(fd.get(), &info) != 0) {
        return std::unexpected(error::io_error_from_errno(shown.string()));
    }
    if (!S_ISREG(info.st_mode)) {
        return std::unexpected(error::Io{std::make_error_code(std::errc::invalid_argument),
                                         fmt::format("{}: not a regular file", shown.string())});
    }
    if (shared && info.st_uid == ::geteuid()) {
        ::fchmod(fd.get(), mode);
    }
    ::fcntl(fd.get(), F_SETFL, O_WRONLY | O_APPEND);
    return fd;
}

// A log file rotated by size (`Rotation`); writes go straight to the file, each line whole.
class RotatingFileSink final : public spdlog::sinks::base_sink<std::mutex> {
  public:
    static error::Result<std::shared_ptr<RotatingFileSink>> open(const std::filesystem::path& path,
                                                                 Rotation rotation) {
        auto dir = Directory::open(path.parent_path());
        if (!dir) {
            const auto* io = dir.error().get_if<error::Io>();
            return std::unexpected(io != nullptr ? error::io_error(io->code, path.string())
                                                 : std::move(dir.error()));
        }
        const bool shared = dir->group_shared();
        auto file = open_log_file(dir->fd(), path.filename().string(), shared, path);
        if (!file) {
            return std::unexpected(std::move(file.error()));
        }
        struct stat info {};
        ::fstat(file->get(), &info);
        return std::shared_ptr<RotatingFileSink>(
            new RotatingFileSink(path, std::move(*dir), shared, std::move(*file),
                                 static_cast<std::uint64_t>(info.st_size), rotation));
    }

  protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        spdlog::memory_buf_t formatted;
        formatter_->format(msg, formatted);
        if (m_size > 0 && m_size + formatted.size() > m_rotation.max_bytes) {
            rotate();
        }
        const std::string_view line(formatted.data(), formatted.size());
        if (write_all(m_file.get(), line, m_name)) {
            m_size += line.size();
        }
    }
    void flush_() override {}

  private:
    RotatingFileSink(const std::filesystem::path& path, Directory dir, bool shared, UniqueFd file,
                     std::uint64_t size, Rotation rotation)
        : m_path(path),
          m_name(path.filename().string()),
          m_dir(std::move(dir)),
          m_shared(shared),
          m_rotation(rotation),
          m_file(std::move(file)),
          m_size(size) {
        m_rotation.kept_files = std::max<std::size_t>(m_rotation.kept_files, 1);
    }

    std::string numbered(std::size_t number) const { return fmt::format("{}.{}", m_name, number); }

    // Renames within the directory: a link among the older files is moved, never followed.
    void rotate() {
        for (std::size_t number = m_rotation.kept_files; number > 1; --number) {
            ::renameat(m_dir.fd(), numbered(number - 1).c_str(), m_dir.fd(),
                       numbered(number).c_str());
        }
        ::renameat(m_dir.fd(), m_name.c_str(), m_dir.fd(), numbered(1).c_str());
        if (auto fresh = open_log_file(m_dir.fd(), m_name, m_shared, m_path)) {
            m_file = std::move(*fresh);
        }
        m_size = 0;
    }

    // Constant after construction.
    const std::filesystem::path m_path;
    const std::string m_name;
    const Directory m_dir;
    const bool m_shared;
    Rotation m_rotation;

    // State below is protected by base_sink's mutex.
    UniqueFd m_file;
    std::uint64_t m_size;
};

}  // namespace

Filter Filter::parse(std::string_view spec, std::vector<std::string>& warnings) {
    Filter filter;
    while (!spec.empty()) {
        const std::size_t comma = spec.find(',');
        std::string_view item = spec.substr(0, comma);
        spec = comma == std::string_view::npos ? std::string_view{} : spec.substr(comma + 1);
        while (!item.empty() && std::isspace(static_cast<unsigned char>(item.front()))) {
            item.remove_prefix(1);
        }
        while (!item.empty() && std::isspace(static_cast<unsigned char>(item.back()))) {
            item.remove_suffix(1);
        }
        if (item.empty()) {
            continue;
        }
        const auto reject = [&](std::string_view reason) {
            warnings.push_back(fmt::format("ignoring `{}`: {}", item, reason));
        };
        const std::size_t equals = item.find('=');
        std::optional<Level> level;
        if (equals == std::string_view::npos) {
            if (parse_level(item, level)) {
                filter.add(Directive{"", level});
            } else if (valid_target(item)) {
                filter.add(Directive{std::string(item), Level::trace});
            } else {
                reject("invalid target; expected a module path such as tavo_corlen::backup");
            }
            continue;
        }
        const std::string_view target = item.substr(0, equals);
        const std::string_view level_word = item.substr(equals + 1);
        if (!valid_target(target)) {
            reject("invalid target; expected a module path such as tavo_corlen::backup");
        } else if (parse_level(level_word, level)) {
            filter.add(Directive{std::string(target), level});
        } else {
            reject(
                fmt::format("invalid level `{}`; expected one of off, error, warn, info, debug, "
                            "trace",
                            level_word));
        }
    }
    return filter;
}

void Filter::add(Directive directive) {
    const auto same =
        std::find_if(m_directives.begin(), m_directives.end(),
                     [&](const Directive& d) { return d.target == directive.target; });
    if (same != m_directives.end()) {
        *same = std::move(directive);
    } else {
        m_directives.push_back(std::move(directive));
    }
}

bool Filter::enabled(std::string_view target, Level level) const {
    const Directive* best = nullptr;
    for (const Directive& directive : m_directives) {
        if (!directive.target.empty() && !within(target, directive.target)) {
            continue;
        }
        if (best == nullptr || directive.target.size() > best->target.size()) {
            best = &directive;
        }
    }
    return best != nullptr && best->level && level >= *best->level;
}

std::optional<Level> Filter::most_verbose() const {
    std::optional<Level> most;
    for (const Directive& directive : m_directives) {
        if (directive.level && (!most || *directive.level < *most)) {
            most = directive.level;
        }
    }
    return most;
}

Filter program_filter(std::optional<std::string_view> spec, std::vector<std::string>& warnings) {
    Filter filter = spec ? Filter::parse(*spec, warnings) : Filter{};
    if (filter.empty()) {
        filter.add(Directive{"", Level::error});
    }
    filter.add(Directive{std::string(k_program_target), Level::info});
    return filter;
}

std::string format_line(std::optional<std::chrono::system_clock::time_point> time, Level level,
                        std::string_view target, std::string_view message,
                        std::span<const Field> fields, Colour colour) {
    const std::string stamp = time ? format_rfc3339_utc(*time, 6) : "<unknown time>";
    const std::string_view when = stamp;
    // Messages carry outside text (document fields, file names, program output): a control
    // character in it must neither start a forged line nor act on a terminal.
    const std::string text = escape_control_characters(message);
    std::string line;
    if (colour == Colour::on) {
        const auto faint = fmt::emphasis::faint;
        line = fmt::format("{} {} {} {}", fmt::styled(when, faint),
                           fmt::styled(level_text(level), level_style(level)),
                           fmt::styled(fmt::format("{}:", target), faint), text);
    } else {
        line = fmt::format("{} {} {}: {}", when, level_text(level), target, text);
    }
    for (const Field& field : fields) {
        line += fmt::format(" {}={}", field.name, escape_control_characters(field.value));
    }
    return line;
}

void install_stdout(Filter filter, Colour colour) {
    install(std::move(filter), colour, std::make_shared<spdlog::sinks::stdout_sink_mt>());
}

void install_stderr(Filter filter, Colour colour) {
    install(std::move(filter), colour, std::make_shared<spdlog::sinks::stderr_sink_mt>());
}

error::Result<void> install_file(const std::filesystem::path& path, Filter filter,
                                 Rotation rotation) {
    auto sink = RotatingFileSink::open(path, rotation);
    if (!sink) {
        return std::unexpected(std::move(sink.error()));
    }
    install(std::move(filter), Colour::off, std::move(*sink));
    return {};
}

bool enabled(Level level, std::string_view target) {
    const auto destination = g_destination.load();
    return destination && destination->filter.enabled(target, level);
}

void write(Level level, std::string_view target, std::string_view message,
           std::span<const Field> fields) {
    const auto destination = g_destination.load();
    if (!destination || !destination->filter.enabled(target, level)) {
        return;
    }
    const std::string line = format_line(std::chrono::system_clock::now(), level, target, message,
                                         fields, destination->colour);
    destination->sink->log(spdlog::details::log_msg(spdlog::string_view_t{}, spdlog::level::info,
                                                    spdlog::string_view_t(line)));
    // A line still in a buffer is lost when the process dies; the daemon's log must survive that.
    destination->sink->flush();
}

}  // namespace corlen::infra::log
