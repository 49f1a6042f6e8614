#include "backup/archive.hpp"

#include <fstream>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "infra/process.hpp"
#include "infra/zip_reader.hpp"
#include "support/child.hpp"
#include "support/expected.hpp"

namespace corlen::backup {
namespace {

using namespace std::chrono_literals;

std::string python_names(const std::filesystem::path& archive) {
    const auto listed =
        infra::run_process(infra::Command{.argv = {"python3", "-c",
                                                   "import sys,zipfile\n"
                                                   "z = zipfile.ZipFile(sys.argv[1])\n"
                                                   "assert z.testzip() is None\n"
                                                   "print('\\n'.join(z.namelist()))\n",
                                                   archive.string()}},
                           30s);
    EXPECT_TRUE(listed && listed->success()) << (listed ? listed->err : "python3 did not run");
    return listed ? listed->out : "";
}

// Entries are written as the dump goes, in whatever order its tables finish; the archive lists
// them as a walk of the dump's folders, as archives always have: each folder's entries by name,
// its subfolders after them, the last subfolder first.
TEST(BackupArchiveTest, ListedInTheOrderOfTheFolderWalkWhateverTheWritingOrder) {
    testutil::TempDir dir;
    const auto path = dir.path() / "ID.zip";
    auto archive = BackupArchive::create(path, "ID");
    ASSERT_OK(archive);
    ASSERT_OK(archive->add_text("clinic/views/v.sql", "-- View: v\n"));
    ASSERT_OK(archive->add_text("abc/tables/x.sql", ""));
    ASSERT_OK(archive->add_text("clinic/tables/patients.sql", "CREATE TABLE patients (id INT);\n"));
    archive->keep_directory("empty");
    ASSERT_OK(archive->add_text("manifest.json", "{}"));
    // Nothing at the archive's place until it is whole.
    EXPECT_FALSE(std::filesystem::exists(path));
    const auto size = archive->finish();
    ASSERT_OK(size);
    EXPECT_EQ(*size, std::filesystem::file_size(path));
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600U);
    EXPECT_EQ(python_names(path),
              "ID/\nID/abc/\nID/clinic/\nID/empty/\nID/manifest.json\nID/clinic/tables/\n"
              "ID/clinic/views/\nID/clinic/views/v.sql\nID/clinic/tables/patients.sql\n"
              "ID/abc/tables/\nID/abc/tables/x.sql\n");
    // Only the archive is left in its folder.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                            std::filesystem::directory_iterator()),
              1);
}

TEST(BackupArchiveTest, AFailureStaysAndTheArchiveNeverAppears) {
    testutil::TempDir dir;
    const auto path = dir.path() / "ID.zip";
    {
        auto archive = BackupArchive::create(path, "ID");
        ASSERT_OK(archive);
        ASSERT_OK(archive->add_text("a/tables/t.sql", "x"));
        const auto missing = archive->add_deflated(
            "a/tables/u.sql", infra::DeflatedData{dir.path() / "gone.deflate", 0, 1, 1});
        ASSERT_FALSE(missing);
        // Later entries and the finish fail with the first failure.
        const auto later = archive->add_text("a/tables/v.sql", "y");
        ASSERT_FALSE(later);
        EXPECT_EQ(error::app_error_display(later.error()),
                  error::app_error_display(missing.error()));
        const auto finished = archive->finish();
        ASSERT_FALSE(finished);
        EXPECT_EQ(error::app_error_display(finished.error()),
                  error::app_error_display(missing.error()));
    }
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

}  // namespace
}  // namespace corlen::backup
