#include "infra/gzip_writer.hpp"

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "infra/process.hpp"
#include "support/child.hpp"
#include "support/expected.hpp"

namespace corlen::infra {
namespace {

using namespace std::chrono_literals;

void write_bytes(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

std::uint32_t little_endian_32(std::string_view bytes) {
    std::uint32_t value = 0;
    for (std::size_t i = 4; i-- > 0;) {
        value = value << 8 | static_cast<unsigned char>(bytes[i]);
    }
    return value;
}

// The names in `dir`, sorted: what a call left there, temporary files included.
std::vector<std::string> entries(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        names.push_back(entry.path().filename().string());
    }
    std::ranges::sort(names);
    return names;
}

TEST(GzipWriterTest, SystemGzipExpandsItToTheInput) {
    testutil::TempDir dir;
    const auto folder = Directory::open(dir.path());
    ASSERT_OK(folder);
    const auto source = dir.path() / "in";
    const auto gz = dir.path() / "out.gz";
    // One destination for all: the later cases prove the old content is replaced, and the last
    // one that a file left readable to all is made private.
    const struct {
        std::string label;
        std::string input;
        int level;
        unsigned char xfl;  // what zlib writes for the level
        FileAccess access;
    } cases[] = {
        {"4 MiB incompressible, many blocks", testutil::random_bytes(4 << 20), 6, 0,
         FileAccess::shared},
        {"empty", "", 6, 0, FileAccess::shared},
        {"a few bytes at level 9", "hello\n", 9, 2, FileAccess::private_},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        write_bytes(source, c.input);
        const auto size = gzip_file(source, *folder, "out.gz", c.access, c.level);
        ASSERT_OK(size);
        const std::string compressed = testutil::read_file(gz);
        ASSERT_EQ(*size, compressed.size());
        ASSERT_GE(compressed.size(), 18U);
        // ID1 ID2, CM deflate, FLG without FNAME, MTIME 0, then XFL and OS unknown.
        EXPECT_EQ(compressed.substr(0, 8), std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00", 8));
        EXPECT_EQ(static_cast<unsigned char>(compressed[8]), c.xfl);
        EXPECT_EQ(static_cast<unsigned char>(compressed[9]), 255);
        EXPECT_EQ(little_endian_32(compressed.substr(compressed.size() - 4)), c.input.size());
        struct stat info {};
        ASSERT_EQ(::stat(gz.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, c.access == FileAccess::private_ ? 0600U : 0644U);
        EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"in", "out.gz"}));

        const auto expanded = run_process(Command{.argv = {"gzip", "-dc", gz.string()}}, 60s);
        ASSERT_OK(expanded);
        EXPECT_EQ(expanded->exit_code, 0) << expanded->err;
        EXPECT_EQ(expanded->out.size(), c.input.size());
        EXPECT_TRUE(expanded->out == c.input);  // not EXPECT_EQ: it would print megabytes
    }
}

// Whatever fails, the destination stays as it was and no temporary file is left beside it.
TEST(GzipWriterTest, FailuresLeaveTheDestinationAsItWas) {
    testutil::TempDir dir;
    const auto folder = Directory::open(dir.path());
    ASSERT_OK(folder);
    const auto source = dir.path() / "in";
    write_bytes(source, testutil::random_bytes(1 << 20));
    const auto gz = dir.path() / "out.gz";

    const auto missing = gzip_file(dir.path() / "missing", *folder, "out.gz");
    ASSERT_FALSE(missing.has_value());
    const auto* io = missing.error().get_if<error::Io>();
    ASSERT_NE(io, nullptr);
    EXPECT_EQ(io->code, std::errc::no_such_file_or_directory);
    EXPECT_NE(io->description.find("missing"), std::string::npos) << io->description;

    const auto not_a_name = gzip_file(source, *folder, "no-dir/out.gz");
    ASSERT_FALSE(not_a_name.has_value());
    io = not_a_name.error().get_if<error::Io>();
    ASSERT_NE(io, nullptr);
    EXPECT_EQ(io->code, std::errc::invalid_argument);
    const auto bad_level = gzip_file(source, *folder, "out.gz", FileAccess::shared, 10);
    ASSERT_FALSE(bad_level.has_value());
    EXPECT_TRUE(bad_level.error().is<error::Io>());
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"in"});

    // A file size limit makes the writes fail half way (EFBIG), as a full disk would.
    write_bytes(gz, "old content");
    const auto too_big = [&] {
        const testutil::FileSizeLimit limit(64 * 1024);
        return gzip_file(source, *folder, "out.gz");
    }();
    ASSERT_FALSE(too_big.has_value());
    io = too_big.error().get_if<error::Io>();
    ASSERT_NE(io, nullptr);
    EXPECT_EQ(io->code, std::errc::file_too_large);
    EXPECT_EQ(testutil::read_file(gz), "old content");
    EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"in", "out.gz"}));
}

// A link planted at the destination is replaced by the compressed file, never written through.
TEST(GzipWriterTest, ALinkAtTheDestinationIsReplacedNotFollowed) {
    testutil::TempDir dir;
    const auto folder = Directory::open(dir.path());
    ASSERT_OK(folder);
    const auto source = dir.path() / "in";
    write_bytes(source, "hello\n");
    const auto target = dir.path() / "target";
    write_bytes(target, "precious");
    const auto gz = dir.path() / "out.gz";
    std::filesystem::create_symlink(target, gz);
    ASSERT_OK(gzip_file(source, *folder, "out.gz"));
    EXPECT_EQ(testutil::read_file(target), "precious");
    EXPECT_FALSE(std::filesystem::is_symlink(gz));
    const auto expanded = run_process(Command{.argv = {"gzip", "-dc", gz.string()}}, 60s);
    ASSERT_OK(expanded);
    EXPECT_EQ(expanded->out, "hello\n");
}

}  // namespace
}  // namespace corlen::infra
