// The LAN share check against real folders: missing, not a folder, read-only (a read-only bind
// mount, which holds for root too), writable, and a probe name already taken.
#include "backup/lan_path.hpp"

#include <filesystem>

#include <gtest/gtest.h>

#include "infra/files.hpp"
#include "support/child.hpp"
#include "support/expected.hpp"

namespace corlen::backup {
namespace {

namespace fs = std::filesystem;

std::string problem(const fs::path& path) {
    const auto checked = validate_lan_path(path);
    return checked ? "<ok>" : checked.error();
}

TEST(ValidateLanPath, RefusesWhatCannotServeAsTheShare) {
    testutil::TempDir dir;
    const fs::path file = dir.path() / "file";
    ASSERT_OK(infra::write_file_atomic(file, "x"));
    fs::create_directory(dir.path() / "read-only");
    fs::create_symlink(file, dir.path() / "link-to-file");
    fs::create_symlink(dir.path() / "gone", dir.path() / "dangling");

    EXPECT_EQ(problem(dir.path() / "missing"), "Path does not exist");
    EXPECT_EQ(problem(""), "Path does not exist");
    EXPECT_EQ(problem(dir.path() / "dangling"), "Path does not exist");
    EXPECT_EQ(problem(file), "Path is not a directory");
    EXPECT_EQ(problem(dir.path() / "link-to-file"), "Path is not a directory");
    {
        const testutil::ReadOnlyDir read_only(dir.path() / "read-only");
        EXPECT_EQ(problem(dir.path() / "read-only"), "Path is not writable: Read-only file system");
    }
    EXPECT_TRUE(fs::is_empty(dir.path() / "read-only"));
}

TEST(ValidateLanPath, AWritableFolderPassesAndKeepsNoProbe) {
    testutil::TempDir dir;
    fs::create_directory(dir.path() / "share");
    fs::create_symlink(dir.path() / "share", dir.path() / "link-to-share");
    for (const fs::path& path : {dir.path() / "share", dir.path() / "link-to-share"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(problem(path), "<ok>");
        EXPECT_TRUE(fs::is_empty(dir.path() / "share"));
    }
}

// Others can write to a share: a probe name taken by a file is overwritten and removed, one taken
// by a link is replaced, never written through.
TEST(ValidateLanPath, AnExistingProbeIsReplacedNeverFollowed) {
    testutil::TempDir dir;
    const fs::path share = dir.path() / "share";
    fs::create_directory(share);
    const fs::path outside = dir.path() / "outside.txt";
    ASSERT_OK(infra::write_file_atomic(outside, "keep me"));

    ASSERT_OK(infra::write_file_atomic(share / k_lan_probe_file, "old"));
    EXPECT_EQ(problem(share), "<ok>");
    EXPECT_FALSE(fs::exists(fs::symlink_status(share / k_lan_probe_file)));

    fs::create_symlink(outside, share / k_lan_probe_file);
    EXPECT_EQ(problem(share), "<ok>");
    EXPECT_FALSE(fs::exists(fs::symlink_status(share / k_lan_probe_file)));
    EXPECT_EQ(testutil::read_file(outside), "keep me");
}

}  // namespace
}  // namespace corlen::backup
