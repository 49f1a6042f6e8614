#include "infra/zip_reader.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "infra/zip_writer.hpp"
#include "support/child.hpp"
#include "support/expected.hpp"

namespace corlen::infra {
namespace {

// An archive with a directory and a compressible file; the file's content is returned.
std::string make_archive(const std::filesystem::path& dir, const std::filesystem::path& archive) {
    static constexpr char k_head[] = "binary \x00\xff and text\n";
    std::string content(k_head, sizeof k_head - 1);
    for (int i = 0; i < 5000; ++i) {
        content += "INSERT INTO t VALUES (" + std::to_string(i) + ");\n";
    }
    std::ofstream(dir / "data.sql", std::ios::binary) << content;
    auto writer = ZipWriter::create(archive);
    EXPECT_TRUE(writer.has_value());
    EXPECT_TRUE(writer->add_directory("ID/").has_value());
    EXPECT_TRUE(writer->add_file("ID/data.sql", dir / "data.sql").has_value());
    EXPECT_TRUE(writer->finish().has_value());
    return content;
}

TEST(ZipReaderTest, EntriesAndVerifiedData) {
    testutil::TempDir dir;
    const auto archive = dir.path() / "a.zip";
    const std::string content = make_archive(dir.path(), archive);
    auto reader = ZipReader::open(archive);
    ASSERT_OK(reader);
    const auto entries = reader->entries();
    ASSERT_OK(entries);
    ASSERT_EQ(entries->size(), 2U);
    EXPECT_EQ((*entries)[0].name, "ID/");
    EXPECT_EQ((*entries)[1].name, "ID/data.sql");
    ASSERT_OK(reader->extract((*entries)[1].index, dir.path() / "out.sql"));
    EXPECT_EQ(testutil::read_file(dir.path() / "out.sql"), content);
}

TEST(ZipReaderTest, DamagedDataAndNonArchives) {
    testutil::TempDir dir;
    const auto archive = dir.path() / "a.zip";
    make_archive(dir.path(), archive);
    // Flip bytes inside the compressed data of the file entry (after its local header).
    std::string bytes = testutil::read_file(archive);
    const auto at = bytes.find("ID/data.sql") + 200;
    for (std::size_t i = at; i < at + 16; ++i) {
        bytes[i] = static_cast<char>(bytes[i] ^ 0x5A);
    }
    std::ofstream(archive, std::ios::binary | std::ios::trunc) << bytes;
    auto reader = ZipReader::open(archive);
    ASSERT_OK(reader);
    const auto extracted = reader->extract(1, dir.path() / "out.sql");
    ASSERT_FALSE(extracted.has_value());
    EXPECT_TRUE(extracted.error().is<error::Io>());
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "out.sql"));

    std::ofstream(dir.path() / "not.zip") << "plain text";
    EXPECT_FALSE(ZipReader::open(dir.path() / "not.zip").has_value());
    EXPECT_FALSE(ZipReader::open(dir.path() / "missing.zip").has_value());
}

TEST(ZipReaderTest, FileSystemFailuresKeepTheSystemsReason) {
    testutil::TempDir dir;
    const auto archive = dir.path() / "a.zip";
    make_archive(dir.path(), archive);
    auto reader = ZipReader::open(archive);
    ASSERT_OK(reader);

    // A link planted at the destination is neither followed nor removed.
    const auto target = dir.path() / "target";
    std::ofstream(target) << "precious";
    const auto link = dir.path() / "link.sql";
    std::filesystem::create_symlink(target, link);
    const auto linked = reader->extract(1, link);
    ASSERT_FALSE(linked.has_value());
    const auto* io = linked.error().get_if<error::Io>();
    ASSERT_NE(io, nullptr);
    EXPECT_EQ(io->code, std::errc::too_many_symbolic_link_levels);
    EXPECT_EQ(testutil::read_file(target), "precious");
    EXPECT_TRUE(std::filesystem::is_symlink(link));

    // A file size limit makes the writes fail half way (EFBIG), as a full disk would.
    const auto out = dir.path() / "out.sql";
    const auto too_big = [&] {
        const testutil::FileSizeLimit limit(64 * 1024);
        return reader->extract(1, out);
    }();
    ASSERT_FALSE(too_big.has_value());
    io = too_big.error().get_if<error::Io>();
    ASSERT_NE(io, nullptr);
    EXPECT_EQ(io->code, std::errc::file_too_large);
    EXPECT_NE(io->description.find(out.string()), std::string::npos) << io->description;
    EXPECT_FALSE(std::filesystem::exists(out));
}

// Readers of one archive are opened once and lent again: a reader given back serves the next
// lease (here after the archive's name is gone), and only a lease beside it opens another.
TEST(ZipReaderTest, ReadersAreLentAgainNotOpenedAgain) {
    testutil::TempDir dir;
    const auto archive = dir.path() / "a.zip";
    const std::string content = make_archive(dir.path(), archive);
    ZipReaders readers(archive);
    { ASSERT_OK(readers.lease()); }
    std::filesystem::remove(archive);
    for (int round = 0; round < 2; ++round) {
        auto lease = readers.lease();
        ASSERT_OK(lease);
        ASSERT_OK((*lease)->extract(1, dir.path() / "out.sql"));
        EXPECT_EQ(testutil::read_file(dir.path() / "out.sql"), content);
        const auto beside = readers.lease();
        ASSERT_FALSE(beside.has_value());
        EXPECT_TRUE(beside.error().is<error::Io>());
    }

    // A local header that disagrees with the directory fails every open until one checked it.
    make_archive(dir.path(), archive);
    std::string bytes = testutil::read_file(archive);
    bytes[bytes.find("ID/data.sql")] = 'X';
    std::ofstream(archive, std::ios::binary | std::ios::trunc) << bytes;
    ASSERT_OK(ZipReader::open(archive, ZipReader::Checks::directory));
    ZipReaders damaged(archive);
    EXPECT_FALSE(damaged.lease().has_value());
    EXPECT_FALSE(damaged.lease().has_value());
}

}  // namespace
}  // namespace corlen::infra
