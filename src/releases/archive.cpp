#include "releases/archive.hpp"

#include <algorithm>
#include <chrono>
#include <clocale>
#include <memory>
#include <optional>
#include <set>

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>
#include <locale.h>
#include <sys/stat.h>

#include "infra/process.hpp"
#include "infra/text.hpp"

namespace corlen::releases {
namespace {

using namespace std::chrono_literals;

// A runtime archive on a slow disk takes a while; a hung tar must still end.
constexpr auto k_tar_timeout = 10min;
constexpr std::size_t k_read_block = 64 * 1024;

// Names read in UTF-8 whatever the process's locale: a pax archive keeps its names in UTF-8, and
// the C locale (a service's usual one) cannot hold them, which the reader reports as a fault.
class Utf8Names {
  public:
    Utf8Names() : m_previous(locale() != locale_t{} ? uselocale(locale()) : locale_t{}) {}
    ~Utf8Names() {
        if (m_previous != locale_t{}) {
            uselocale(m_previous);
        }
    }
    Utf8Names(const Utf8Names&) = delete;
    Utf8Names& operator=(const Utf8Names&) = delete;

  private:
    static locale_t locale() {
        static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
        return utf8;
    }
    locale_t m_previous;
};

// Closes the reader on every path.
using Reader = std::unique_ptr<archive, decltype(&archive_read_free)>;

char member_type(archive_entry* entry) {
    if (archive_entry_hardlink(entry) != nullptr) {
        return 'h';
    }
    switch (archive_entry_filetype(entry)) {
        case AE_IFREG:
            return '-';
        case AE_IFDIR:
            return 'd';
        case AE_IFLNK:
            return 'l';
        case AE_IFCHR:
            return 'c';
        case AE_IFBLK:
            return 'b';
        case AE_IFIFO:
            return 'p';
        case AE_IFSOCK:
            return 's';
        default:
            return '?';
    }
}

// The raw bytes of a name, else its UTF-8 form (a pax name the C locale cannot convert).
std::optional<std::string> name_text(const char* raw, const char* utf8) {
    if (raw != nullptr) {
        return std::string(raw);
    }
    if (utf8 != nullptr) {
        return std::string(utf8);
    }
    return std::nullopt;
}

// The components of a member name without "" and "." ("./a//b/" is a, b).
std::vector<std::string> components(std::string_view name) {
    std::vector<std::string> parts;
    while (!name.empty()) {
        const std::size_t slash = std::min(name.find('/'), name.size());
        const std::string_view part = name.substr(0, slash);
        if (!part.empty() && part != ".") {
            parts.emplace_back(part);
        }
        name.remove_prefix(std::min(slash + 1, name.size()));
    }
    return parts;
}

std::string joined(const std::vector<std::string>& parts, std::size_t count) {
    std::string path;
    for (std::size_t i = 0; i < count; ++i) {
        path += (i == 0 ? "" : "/") + parts[i];
    }
    return path;
}

bool has_parent_component(const std::vector<std::string>& parts) {
    return std::find(parts.begin(), parts.end(), "..") != parts.end();
}

// A symbolic link stays inside when its target is relative, its ".." components come first and
// do not climb above the folder from the link's own folder; with ".." only at the start, a path
// through another link of the archive cannot climb out either.
bool link_stays_inside(const std::vector<std::string>& link_name, std::string_view target) {
    if (target.starts_with('/')) {
        return false;
    }
    const auto parts = components(target);
    std::size_t climbs = 0;
    while (climbs < parts.size() && parts[climbs] == "..") {
        ++climbs;
    }
    const std::vector<std::string> rest(parts.begin() + static_cast<std::ptrdiff_t>(climbs),
                                        parts.end());
    return !has_parent_component(rest) && climbs < link_name.size();
}

}  // namespace

error::Result<std::vector<TarMember>> list_tar_gz(const std::filesystem::path& archive) {
    const auto unreadable = [](std::string_view why) {
        return std::unexpected(error::AppError(error::Internal{std::string(why)}));
    };
    const Utf8Names utf8_names;
    const Reader reader(archive_read_new(), archive_read_free);
    // Only what `tar -xzf` takes: gzip around ustar, pax or GNU tar.
    if (!reader || archive_read_support_filter_gzip(reader.get()) != ARCHIVE_OK ||
        archive_read_support_format_tar(reader.get()) != ARCHIVE_OK) {
        return unreadable("cannot set up the archive reader");
    }
    const auto failure = [&reader, &unreadable] {
        const char* why = archive_error_string(reader.get());
        return unreadable(why != nullptr ? why : "the archive cannot be read");
    };
    if (archive_read_open_filename(reader.get(), archive.c_str(), k_read_block) != ARCHIVE_OK) {
        return failure();
    }
    std::vector<TarMember> members;
    archive_entry* entry = nullptr;
    for (;;) {
        const int read = archive_read_next_header(reader.get(), &entry);
        if (read == ARCHIVE_EOF) {
            break;
        }
        // A warning means a header the reader had to guess at; tar may guess otherwise.
        if (read != ARCHIVE_OK) {
            return failure();
        }
        auto name = name_text(archive_entry_pathname(entry), archive_entry_pathname_utf8(entry));
        if (!name) {
            return unreadable("an archive member has a name that cannot be read");
        }
        TarMember member{.type = member_type(entry),
                         .mode = static_cast<unsigned>(archive_entry_perm(entry)),
                         .name = std::move(*name)};
        if (member.type == 'h' || member.type == 'l') {
            auto target =
                member.type == 'h'
                    ? name_text(archive_entry_hardlink(entry), archive_entry_hardlink_utf8(entry))
                    : name_text(archive_entry_symlink(entry), archive_entry_symlink_utf8(entry));
            if (!target) {
                return unreadable(
                    fmt::format("archive member {:?} links to a name that cannot "
                                "be read",
                                member.name));
            }
            member.link_target = std::move(*target);
        }
        members.push_back(std::move(member));
    }
    return members;
}

std::string refuse_unsafe_members(const std::vector<TarMember>& members) {
    std::set<std::string> links;
    std::set<std::string> files;
    for (const TarMember& member : members) {
        const auto parts = components(member.name);
        const auto refuse = [&member](std::string_view why) {
            return fmt::format("archive member {:?} {}", member.name, why);
        };
        if (member.name.starts_with('/')) {
            return refuse("has an absolute name");
        }
        if (has_parent_component(parts)) {
            return refuse("has a \"..\" component");
        }
        for (std::size_t depth = 1; depth < parts.size(); ++depth) {
            if (links.contains(joined(parts, depth))) {
                return refuse("lies below a symbolic link");
            }
        }
        if ((member.mode & (S_ISUID | S_ISGID)) != 0) {
            return refuse("has a set-user-id or set-group-id bit");
        }
        const std::string name = joined(parts, parts.size());
        switch (member.type) {
            case '-':
                files.insert(name);
                break;
            case 'd':
                break;
            case 'l':
                if (!link_stays_inside(parts, member.link_target)) {
                    return refuse(fmt::format("links to {:?} outside the archive's folder",
                                              member.link_target));
                }
                links.insert(name);
                break;
            case 'h': {
                const auto target = components(member.link_target);
                if (member.link_target.starts_with('/') || has_parent_component(target) ||
                    !files.contains(joined(target, target.size()))) {
                    return refuse(fmt::format("is a hard link to {:?}, not to an earlier file",
                                              member.link_target));
                }
                files.insert(name);
                break;
            }
            default:
                return refuse(fmt::format("has the special type '{}'", member.type));
        }
    }
    return {};
}

error::Result<void> extract_tar_gz(const std::filesystem::path& archive,
                                   const infra::Directory& into, std::string_view what) {
    const auto failed = [what](std::string_view detail) {
        return error::Internal{fmt::format("Failed to extract {} tarball: {}", what, detail)};
    };
    auto members = list_tar_gz(archive);
    if (!members) {
        return std::unexpected(failed(members.error().get_if<error::Internal>()->message));
    }
    if (const std::string refused = refuse_unsafe_members(*members); !refused.empty()) {
        return std::unexpected(failed(refused));
    }
    // The archive's path is made absolute: tar starts in the open folder.
    auto extracted = infra::run_process(
        {.argv = {"tar", "-xzf", std::filesystem::absolute(archive).string(), "--no-same-owner"},
         .env = {{"LC_ALL", "C"}},
         .working_folder = into.fd()},
        k_tar_timeout);
    if (!extracted) {
        return std::unexpected(std::move(extracted.error()));
    }
    if (!extracted->success()) {
        return std::unexpected(failed(extracted->error_text()));
    }
    return {};
}

}  // namespace corlen::releases
