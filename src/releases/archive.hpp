// Extraction of the gzip-compressed tar archives of the release bucket (the front-end bundle, the
// Java runtimes) with the system's tar, after a listing read with libarchive (the library bsdtar
// is built on, so no tar's own listing options are needed) has shown that no member can land
// outside the extraction folder.
//
// Thread safety: no shared state; each call has its own reader and tar process.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.hpp"
#include "infra/files.hpp"

namespace corlen::releases {

// One member of an archive, typed as `ls -l` types files.
struct TarMember {
    char type = '-';  // '-' file, 'd' folder, 'l' symbolic link, 'h' hard link, 'c' 'b' 'p' 's'
    unsigned mode = 0644;  // permission bits with the set-id and sticky bits
    std::string name;
    std::string link_target;  // of 'l' and 'h' members
    bool operator==(const TarMember&) const = default;
};

// The members of the gzip-compressed tar archive at `archive` (ustar, pax or GNU tar), in archive
// order, read through to its end without writing anything. Fails with `Internal` saying why it
// cannot be read (not gzip, not tar, damaged, a header the reader only warns about).
[[nodiscard]] error::Result<std::vector<TarMember>> list_tar_gz(
    const std::filesystem::path& archive);

// Empty when every member stays inside the extraction folder; else why the first one does not:
// an absolute name, a ".." component, a name below a symbolic link of the archive, a symbolic
// link whose target is absolute or climbs above the folder (".." is allowed only at its start),
// a hard link to anything but an earlier file of the archive, a device, pipe or other special
// member, or a set-user-id or set-group-id bit.
[[nodiscard]] std::string refuse_unsafe_members(const std::vector<TarMember>& members);

// Lists `archive` with `list_tar_gz`, checks its members, then runs tar with "-xzf", the archive
// and "--no-same-owner" in the open folder `into`, whatever is at its path meanwhile. Fails with
// `Io` when tar cannot be started, else with `Internal` "Failed to extract {what} tarball: {}"
// carrying tar's standard error (lossy UTF-8) when it fails, the reason of
// `refuse_unsafe_members`, or why the listing cannot be read; `into` may then hold a part.
[[nodiscard]] error::Result<void> extract_tar_gz(const std::filesystem::path& archive,
                                                 const infra::Directory& into,
                                                 std::string_view what);

}  // namespace corlen::releases
