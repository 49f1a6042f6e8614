#include "infra/files.hpp"

#include <array>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/child.hpp"
#include "support/expected.hpp"
#include "support/scoped_env.hpp"

namespace corlen::infra {
namespace {

mode_t mode_of(const std::filesystem::path& path) {
    struct stat info {};
    stat(path.c_str(), &info);
    return info.st_mode & 07777;
}

TEST(AtomicFileTest, ReplacesWholeFileWithRequestedAccess) {
    testutil::TempDir dir;
    const auto path = dir.path() / "corlen.toml";
    ASSERT_OK(write_file_atomic(path, "first version, longer than the second\n"));
    EXPECT_EQ(mode_of(path), 0644U & ~static_cast<mode_t>(umask(umask(0))));
    ASSERT_OK(write_file_atomic(path, "secret = \"p\"\n", FileAccess::private_));
    EXPECT_EQ(testutil::read_file(path), "secret = \"p\"\n");
    EXPECT_EQ(mode_of(path), 0600U);
    // Only the file itself remains: no temporary files beside it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                            std::filesystem::directory_iterator()),
              1);
}

// A certificate must stay readable by the web server's workers whatever mask the writer runs with.
TEST(AtomicFileTest, WorldReadableIgnoresTheFileModeMask) {
    testutil::TempDir dir;
    const auto path = dir.path() / "server.pem";
    const mode_t saved = umask(077);
    const auto written = write_file_atomic(path, "cert\n", FileAccess::world_readable);
    const auto copied = copy_file_atomic(path, dir.path() / "copy.pem", FileAccess::world_readable);
    const auto shared = write_file_atomic(dir.path() / "shared", "x", FileAccess::shared);
    umask(saved);
    ASSERT_OK(written);
    ASSERT_OK(copied);
    ASSERT_OK(shared);
    EXPECT_EQ(mode_of(path), 0644U);
    EXPECT_EQ(mode_of(dir.path() / "copy.pem"), 0644U);
    EXPECT_EQ(mode_of(dir.path() / "shared"), 0600U);
}

TEST(AtomicFileTest, FailureLeavesTargetAndNoTemporaryFile) {
    testutil::TempDir dir;
    // The target is a non-empty directory: the rename fails after the data is written.
    const auto target = dir.path() / "state.json";
    std::filesystem::create_directory(target);
    std::filesystem::create_directory(target / "inside");
    const auto result = write_file_atomic(target, "{}");
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().is<error::Io>());
    EXPECT_NE(error::app_error_display(result.error()).find(target.string()), std::string::npos);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                            std::filesystem::directory_iterator()),
              1);

    const auto missing = write_file_atomic(dir.path() / "no-such-dir" / "x", "data");
    ASSERT_FALSE(missing.has_value());
    const auto* io = missing.error().get_if<error::Io>();
    ASSERT_NE(io, nullptr);
    EXPECT_EQ(io->code, std::errc::no_such_file_or_directory);
}

TEST(AtomicFileTest, CopyReplacesALinkInsteadOfWritingThroughIt) {
    testutil::TempDir dir;
    const auto source = dir.path() / "archive.zip";
    const std::string data(200'000, 'z');  // several blocks
    ASSERT_OK(write_file_atomic(source, data));
    const auto elsewhere = dir.path() / "elsewhere";
    ASSERT_OK(write_file_atomic(elsewhere, "precious"));
    const auto destination = dir.path() / "copy.zip";
    std::filesystem::create_symlink(elsewhere, destination);

    ASSERT_OK(copy_file_atomic(source, destination, FileAccess::private_));
    EXPECT_FALSE(std::filesystem::is_symlink(destination));
    EXPECT_TRUE(testutil::read_file(destination) == data);
    EXPECT_EQ(mode_of(destination), 0600U);
    EXPECT_EQ(testutil::read_file(elsewhere), "precious");

    const auto missing = copy_file_atomic(dir.path() / "gone", destination, FileAccess::shared);
    ASSERT_FALSE(missing.has_value());
    EXPECT_NE(error::app_error_display(missing.error()).find("gone"), std::string::npos);
    EXPECT_TRUE(testutil::read_file(destination) == data);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                            std::filesystem::directory_iterator()),
              3);
}

// What `read_state_file` gives for the file at `path`: its content (its size when long), or the
// error's display text.
std::string state_file_outcome(const std::filesystem::path& path) {
    return testutil::run_bounded([&] {
        auto read = read_state_file(path);
        if (!read) {
            return error::app_error_display(read.error());
        }
        return read->size() <= 100 ? "read: " + *read : fmt::format("read {} bytes", read->size());
    });
}

// A state file that is a FIFO, a device or too large is refused at once, never waited on or read
// without end; a regular file is read whole, also through a link.
// Each folder below the base is made or found without following a link: a link planted at any
// step (to a folder, to a file, dangling) is refused by name and nothing lands where it points.
TEST(RealDirectoriesTest, ALinkAtAnyStepIsRefusedNotFollowed) {
    const testutil::TempDir base;
    const testutil::TempDir outside;
    const std::filesystem::path below = std::filesystem::path("downloads") / "m1";
    const auto made = make_real_directories(base.path(), below);
    ASSERT_OK(made);
    EXPECT_EQ(made->path(), base.path() / below);
    EXPECT_TRUE(std::filesystem::is_directory(made->path()));
    ASSERT_OK(make_real_directories(base.path(), below));  // found as it is

    const std::filesystem::path file = outside.path() / "file";
    std::ofstream(file) << "x";
    for (const auto& planted : {base.path() / "downloads", base.path() / "downloads" / "m1"}) {
        for (const auto& target : {outside.path(), file, outside.path() / "missing"}) {
            SCOPED_TRACE(planted.string() + " -> " + target.string());
            std::filesystem::remove_all(base.path() / "downloads");
            std::filesystem::create_directories(planted.parent_path());
            std::filesystem::create_symlink(target, planted);
            const auto refused = make_real_directories(base.path(), below);
            ASSERT_FALSE(refused);
            EXPECT_EQ(error::app_error_display(refused.error()),
                      "File operation failed: " + planted.string() +
                          " is a link where the program keeps a folder: it is not followed");
            EXPECT_EQ(std::distance(std::filesystem::directory_iterator(outside.path()),
                                    std::filesystem::directory_iterator()),
                      1);
        }
    }
    std::filesystem::remove_all(base.path() / "downloads");
    std::ofstream(base.path() / "downloads") << "a file";
    const auto not_a_folder = make_real_directories(base.path(), below);
    ASSERT_FALSE(not_a_folder);
    EXPECT_EQ(
        error::app_error_display(not_a_folder.error()),
        "File operation failed: " + (base.path() / "downloads").string() + ": Not a directory");
    for (const char* escaping : {"../elsewhere", "a/../../elsewhere", "/tmp/elsewhere"}) {
        SCOPED_TRACE(escaping);
        EXPECT_FALSE(make_real_directories(base.path(), escaping));
    }
}

// A member of the folder's group swaps a folder the walk reached for a link to another folder
// (rename with RENAME_EXCHANGE) again and again while files are made, copied, replaced and
// removed in it: everything lands in the real folder or is refused, nothing where the link points.
TEST(RealDirectoriesTest, AFolderSwappedForALinkMeanwhileTakesNothingElsewhere) {
    const testutil::TempDir base;
    const testutil::TempDir victim;
    const std::filesystem::path source = base.path() / "source.bin";
    std::ofstream(source) << std::string(100'000, 's');
    std::ofstream(victim.path() / "kept") << "kept";
    std::filesystem::create_directories(base.path() / "env");
    std::filesystem::create_symlink(victim.path(), base.path() / "swap");
    std::atomic<bool> stop = false;
    std::thread swapper([&] {
        const std::string a = (base.path() / "env").string();
        const std::string b = (base.path() / "swap").string();
        while (!stop) {
            ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
        }
    });
    int reached = 0;
    for (int i = 0; i < 2000; ++i) {
        const auto folder = make_real_directories(base.path(), "env");
        if (!folder) {
            continue;
        }
        ++reached;
        (void)write_file_atomic(*folder, "general.env", "PASSWORD=x\n", FileAccess::private_);
        (void)copy_file_atomic(source, *folder, "copy.bin", FileAccess::private_);
        if (auto file = NewFile::create(*folder, "kept", FileAccess::shared)) {
            (void)file->write("replaced");
            (void)file->commit();
        }
        if (auto temporary = TempDirectory::create_in(*folder, ".scratch-")) {
            std::ofstream(temporary->path() / "x") << "x";
        }
        (void)folder->remove("kept");
    }
    stop = true;
    swapper.join();
    EXPECT_GT(reached, 0);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(victim.path()),
                            std::filesystem::directory_iterator()),
              1);
    EXPECT_EQ(testutil::read_file(victim.path() / "kept"), "kept");
}

// Opened folders: entries are read, made and removed in them and never through a link; a folder
// removed with its content takes nothing a link inside it points to.
TEST(DirectoryTest, EntriesAreTakenInTheOpenFolderAndNeverThroughALink) {
    const testutil::TempDir base;
    const testutil::TempDir outside;
    std::ofstream(outside.path() / "secret") << "secret";
    const auto folder = Directory::open(base.path());
    ASSERT_OK(folder);
    ASSERT_OK(write_file_atomic(*folder, "state.json", "{}"));
    EXPECT_EQ(read_state_file(*folder, "state.json").value_or(""), "{}");
    std::filesystem::create_symlink(outside.path() / "secret", base.path() / "link.json");
    const auto linked = read_state_file(*folder, "link.json");
    ASSERT_FALSE(linked);
    EXPECT_EQ(error::app_error_display(linked.error()),
              "File operation failed: " + (base.path() / "link.json").string() +
                  " is a link where the program keeps a file: it is not followed");
    ASSERT_EQ(::mkfifo((base.path() / "pipe").c_str(), 0600), 0);
    EXPECT_EQ(testutil::run_bounded([&] {
                  auto opened = open_regular_file(*folder, "pipe");
                  return opened ? std::string("opened") : error::app_error_display(opened.error());
              }),
              "File operation failed: " + (base.path() / "pipe").string() + ": not a regular file");
    for (const char* name : {"", ".", "..", "a/b"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(NewFile::create(*folder, name, FileAccess::shared));
        EXPECT_FALSE(folder->make_folder(name));
        EXPECT_FALSE(folder->remove(name));
    }
    EXPECT_FALSE(folder->open_folder("missing"));
    EXPECT_FALSE(std::filesystem::exists(base.path() / "missing"));

    const auto tree = folder->make_folder("tree");
    ASSERT_OK(tree);
    const auto deeper = tree->make_folder("deeper");
    ASSERT_OK(deeper);
    ASSERT_OK(write_file_atomic(*deeper, "f", "x"));
    std::filesystem::create_directory_symlink(outside.path(), tree->path() / "out");
    ASSERT_OK(folder->remove("tree"));
    EXPECT_FALSE(folder->contains("tree"));
    EXPECT_EQ(testutil::read_file(outside.path() / "secret"), "secret");
    ASSERT_OK(folder->remove("tree"));  // nothing there

    {
        auto dropped = NewFile::create(*folder, "state.json", FileAccess::shared);
        ASSERT_OK(dropped);
        ASSERT_OK(dropped->write("half"));
    }
    EXPECT_EQ(read_state_file(*folder, "state.json").value_or(""), "{}");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(base.path()),
                            std::filesystem::directory_iterator()),
              3);  // state.json, link.json, pipe
}

// Folders made inside a group-shared folder are group-shared too, whatever the file-mode mask.
TEST(RealDirectoriesTest, FoldersInAGroupSharedFolderAreGroupShared) {
    const testutil::TempDir base;
    ASSERT_EQ(::chmod(base.path().c_str(), 02770), 0);
    const mode_t mask = ::umask(077);
    const auto made = make_real_directories(base.path(), "downloads/m1");
    ::umask(mask);
    ASSERT_OK(made);
    EXPECT_EQ(mode_of(base.path() / "downloads"), 02770U);
    EXPECT_EQ(mode_of(base.path() / "downloads" / "m1"), 02770U);
}

// A member of a group-shared folder swaps the folder `make_directories` has just made for a link
// to a folder of root's (RENAME_EXCHANGE) again and again: the mode meant for the new folder
// never lands on the link's target.
TEST(MakeDirectoriesTest, AFolderSwappedForALinkBeforeItsModeIsSetKeepsTheTargetAlone) {
    const testutil::TempDir base;
    const testutil::TempDir victim;
    ASSERT_EQ(::chmod(base.path().c_str(), 02770), 0);
    ASSERT_EQ(::chmod(victim.path().c_str(), 0700), 0);
    const std::filesystem::path made = base.path() / "made";
    const std::filesystem::path swap = base.path() / "swap";
    std::atomic<bool> stop = false;
    std::thread swapper([&] {
        while (!stop) {
            ::renameat2(AT_FDCWD, made.c_str(), AT_FDCWD, swap.c_str(), RENAME_EXCHANGE);
        }
    });
    for (int i = 0; i < 3000; ++i) {
        // A fresh start for each round: no folder at either name, the link at one of them.
        for (const auto& name : {made, swap}) {
            ::rmdir(name.c_str());
        }
        std::error_code ignored;
        if (!std::filesystem::is_symlink(made, ignored) &&
            !std::filesystem::is_symlink(swap, ignored)) {
            std::filesystem::create_symlink(victim.path(), swap, ignored);
        }
        (void)make_directories(made);
    }
    stop = true;
    swapper.join();
    EXPECT_EQ(mode_of(victim.path()), 0700U);
}

TEST(StateFileTest, ReadsOnlyRegularFilesWithinTheBound) {
    testutil::TempDir dir;
    const auto at = [&](std::string_view name) { return dir.path() / name; };
    ASSERT_OK(write_file_atomic(at("corlen.toml"), "hospital_code = \"H\"\n"));
    std::filesystem::create_symlink(at("corlen.toml"), at("linked.toml"));
    ASSERT_EQ(::mkfifo(at("fifo.toml").c_str(), 0600), 0);
    std::filesystem::create_symlink("/dev/zero", at("zero.toml"));
    std::filesystem::create_directory(at("directory.toml"));
    ASSERT_OK(write_file_atomic(at("latin1.toml"), "hospital_code = \"caf\xE9\"\n"));
    // Sparse, so neither size costs memory or disk until it is read.
    for (const auto& [name, size] : {std::pair{"largest.json", k_state_file_max_bytes},
                                     std::pair{"too-large.json", k_state_file_max_bytes + 1}}) {
        const UniqueFd fd(::open(at(name).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
        ASSERT_EQ(::ftruncate(fd.get(), static_cast<off_t>(size)), 0);
    }
    const std::string prefix = "File operation failed: " + dir.path().string() + "/";
    const struct {
        std::string_view name;
        std::string expected;
    } cases[] = {
        {"corlen.toml", "read: hospital_code = \"H\"\n"},
        {"linked.toml", "read: hospital_code = \"H\"\n"},
        {"missing.toml", prefix + "missing.toml: No such file or directory"},
        {"fifo.toml", prefix + "fifo.toml: not a regular file"},
        {"zero.toml", prefix + "zero.toml: not a regular file"},
        {"directory.toml", prefix + "directory.toml: Is a directory"},
        {"latin1.toml", prefix + "latin1.toml: stream did not contain valid UTF-8"},
        {"largest.json", fmt::format("read {} bytes", k_state_file_max_bytes)},
        {"too-large.json",
         prefix + "too-large.json: larger than 16 MiB, the most a state file may hold"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(state_file_outcome(at(c.name)), c.expected) << c.name;
    }
}

TEST(TextFileTailTest, ReadsTheNewestWholeLinesFromTheEnd) {
    testutil::TempDir dir;
    const auto at = [&](std::string_view name) { return dir.path() / name; };
    ASSERT_OK(write_file_atomic(at("app.log"), "first\nsecond\nthird\n"));
    ASSERT_OK(write_file_atomic(at("empty.log"), ""));
    ASSERT_OK(write_file_atomic(at("bad-start.log"), "\xFF\xFE old\nnew\n"));
    ASSERT_OK(write_file_atomic(at("bad-end.log"), "old\nnew \xFF\n"));
    ASSERT_EQ(::mkfifo(at("fifo.log").c_str(), 0600), 0);
    const auto tail = [&](std::string_view name, std::size_t max) -> std::string {
        auto read = read_text_file_tail(at(name), max);
        return read ? fmt::format("{} of {}", read->text, read->size)
                    : error::app_error_display(read.error());
    };
    EXPECT_EQ(tail("app.log", 100), "first\nsecond\nthird\n of 19");
    EXPECT_EQ(tail("app.log", 13), "second\nthird\n of 19");  // the cut falls after a feed
    EXPECT_EQ(tail("app.log", 12), "third\n of 19");
    EXPECT_EQ(tail("empty.log", 10), " of 0");
    // What is not read is not checked.
    EXPECT_EQ(tail("bad-start.log", 4), "new\n of 11");
    EXPECT_TRUE(
        tail("bad-end.log", 6).ends_with("bad-end.log: stream did not contain valid UTF-8"));
    EXPECT_TRUE(tail("fifo.log", 6).ends_with("fifo.log: not a regular file"));
    EXPECT_TRUE(tail("missing.log", 6).ends_with("missing.log: No such file or directory"));
}

// A descriptor has one owner at a time: a move hands it over, an assignment closes the one
// replaced, and a released one is the caller's to close.
TEST(UniqueFdTest, OwnershipMovesAndEachDescriptorIsClosedOnce) {
    std::array<int, 2> ends{};
    ASSERT_EQ(::pipe2(ends.data(), O_CLOEXEC), 0);
    const auto is_open = [](int fd) { return ::fcntl(fd, F_GETFD) != -1; };
    UniqueFd first(ends[0]);
    UniqueFd second(std::move(first));
    EXPECT_FALSE(first);
    UniqueFd third;
    third = std::move(second);
    EXPECT_FALSE(second);
    EXPECT_EQ(third.get(), ends[0]);
    third = UniqueFd(ends[1]);
    EXPECT_FALSE(is_open(ends[0]));
    EXPECT_EQ(third.release(), ends[1]);
    EXPECT_FALSE(third);
    EXPECT_TRUE(is_open(ends[1]));
    EXPECT_EQ(::close(ends[1]), 0);
}

// A killed run's private directory goes; what is not ours, not private, a link or of another
// name stays, and a link's target is never entered.
TEST(TempDirectoryTest, AbandonedDirectoriesOfThisUserAreRemoved) {
    const testutil::TempDir base;
    const testutil::ScopedEnv tmpdir("TMPDIR", base.path().string());
    const auto made = [&](const std::string& name, mode_t mode) {
        const auto path = base.path() / name;
        std::filesystem::create_directory(path);
        ::chmod(path.c_str(), mode);
        std::ofstream(path / "rows.sql") << "INSERT INTO patients VALUES (1);";
        return path;
    };
    const auto abandoned = made("tavo-restore-H01-abc123", 0700);
    const auto shared = made("tavo-restore-open", 0755);
    const auto foreign = made("tavo-restore-nobody", 0700);
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    const auto other = made("tavo-binlog-abc123", 0700);
    const auto target = made("kept", 0700);
    std::filesystem::create_directory_symlink(target, base.path() / "tavo-restore-link");

    TempDirectory::remove_abandoned("tavo-restore-");

    EXPECT_FALSE(std::filesystem::exists(abandoned));
    for (const auto& kept : {shared, foreign, other, target / "rows.sql"}) {
        EXPECT_TRUE(std::filesystem::exists(kept)) << kept;
    }
    EXPECT_TRUE(std::filesystem::is_symlink(base.path() / "tavo-restore-link"));
}

}  // namespace
}  // namespace corlen::infra
