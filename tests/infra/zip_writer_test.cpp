/*
 * Builds small and oversized ZIP archives in temporary directories and reads them back with other
 * code than the writer's, so a mistake in the writer can't hide itself. Data goes in from a file,
 * from memory or as a stream deflated beforehand, and the archive is complete only after `finish`.
 * Python's zipfile then lists names, sizes, checksums, modes and dates for comparison with exact
 * text, and `ZipReader` extracts or lists where the restore's view matters. The tests share no
 * state: each makes its own directory and, where it deflates ahead, its own pool.
 */
#include "infra/zip_writer.hpp"

#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "infra/process.hpp"
#include "infra/zip_reader.hpp"
#include "support/child.hpp"
#include "support/expected.hpp"

namespace corlen::infra {
namespace {

using namespace std::chrono_literals;

TEST(ZipWriterTest, EntriesInOrderWithFixedDatesAndCompression) {
    testutil::TempDir dir;
    const auto data = dir.path() / "patients.sql";
    std::string big(100000, 'a');
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // `add_file` reads the path. The row is 32 bytes, as the accented letter takes two in UTF-8;
    // the size expected below is 100000 + 32.
    std::ofstream(data, std::ios::binary) << "INSERT INTO t VALUES ('caf\xC3\xA9');\n" << big;
    auto writer = ZipWriter::create(dir.path() / "out.zip");
    ASSERT_OK(writer);
    ASSERT_OK(writer->add_directory("ID/"));
    ASSERT_OK(writer->add_directory("ID/clinic/"));
    ASSERT_OK(writer->add_file("ID/clinic/patients.sql", data));
    ASSERT_OK(writer->finish());

    // Python's zipfile reads the archive back as an independent check.
    const auto listed = run_process(
        Command{.argv = {"python3", "-c",
                         "import sys,zipfile\n"
                         "for i in zipfile.ZipFile(sys.argv[1]).infolist():\n"
                         "  print(i.filename, i.date_time, i.compress_type, i.file_size)\n",
                         (dir.path() / "out.zip").string()}},
        30s);
    ASSERT_OK(listed);
    // Method 0 is stored, for directories, and 8 is deflate. 1980-01-01 is the earliest date a ZIP
    // entry can hold, and the source file was written just now, so its own time must not reach the
    // archive.
    EXPECT_EQ(listed->out,
              "ID/ (1980, 1, 1, 0, 0, 0) 0 0\n"
              "ID/clinic/ (1980, 1, 1, 0, 0, 0) 0 0\n"
              "ID/clinic/patients.sql (1980, 1, 1, 0, 0, 0) 8 " +
                  std::to_string(100000 + 32) + "\n")
        << listed->err;
    // Method 8 alone does not prove that the data shrank: 100032 bytes, nearly all one letter,
    // must end far below 5000, headers included.
    EXPECT_LT(std::filesystem::file_size(dir.path() / "out.zip"), 5000U);
}

// Python's zipfile on `archive`: per entry "name size compressed-size crc mode date read", where
// read is the byte count its data reads back as (checksum verified), or "-" for an entry larger
// than `read_limit`, which is only opened (its local header checked).
std::string python_listing(const std::filesystem::path& archive,
                           std::uint64_t read_limit = std::uint64_t{1} << 30) {
    // The limit is tested in the loop's condition: an entry above it is opened but never read, and
    // prints "-". With a limit of 0, a directory still passes (0 <= 0), reads nothing and prints
    // 0.
    const auto listed = run_process(
        Command{.argv = {"python3", "-c",
                         "import sys,zipfile\n"
                         "z = zipfile.ZipFile(sys.argv[1])\n"
                         "for i in z.infolist():\n"
                         "  n = 0\n"
                         "  with z.open(i) as f:\n"
                         "    while i.file_size <= int(sys.argv[2]):\n"
                         "      b = f.read(1 << 20)\n"
                         "      if not b: break\n"
                         "      n += len(b)\n"
                         "  print(i.filename, i.file_size, i.compress_size, '%08x' % i.CRC,\n"
                         "        oct(i.external_attr >> 16), i.date_time,\n"
                         "        n if i.file_size <= int(sys.argv[2]) else '-')\n",
                         archive.string(), std::to_string(read_limit)}},
        5min);
    // A run that never started has no `err` to show, hence the two messages. The helper goes on
    // after a failure and returns what there is, so the caller's comparison shows the difference
    // too.
    EXPECT_TRUE(listed && listed->success()) << (listed ? listed->err : "python3 did not run");
    return listed ? listed->out : "";
}

TEST(ZipWriterTest, DataDeflatedAheadOfTimeIsCopiedAsItIs) {
    testutil::TempDir dir;
    DeflatePool pool(2);
    const std::string text = "INSERT INTO t VALUES ('caf\xC3\xA9');\n" + std::string(100000, 'a');
    auto deflating =
        DeflateFile::create(dir.path() / "patients.deflate", FileAccess::private_, pool);
    ASSERT_OK(deflating);
    // 100032 bytes go in as 24 pieces of 4096 and a last one of 1728, which `substr` cuts at the
    // end of the text. The stream has to continue across the pieces.
    for (std::size_t at = 0; at < text.size(); at += 4096) {
        ASSERT_OK(deflating->write(std::string_view(text).substr(at, 4096)));
    }
    // An empty write in mid-stream must be accepted and must neither end the stream nor change the
    // size checked below.
    ASSERT_OK(deflating->write(""));
    const auto deflated = deflating->finish();
    ASSERT_OK(deflated);
    EXPECT_EQ(deflated->size, text.size());
    // The file holds the compressed stream and nothing else, so its length is the number the
    // archive's entry must carry.
    EXPECT_EQ(deflated->compressed_size, std::filesystem::file_size(deflated->path));
    auto empty = DeflateFile::create(dir.path() / "empty.deflate", FileAccess::private_, pool);
    ASSERT_OK(empty);
    // Finishing without a write still gives a valid stream: an empty final block is 3 header bits
    // and a 7-bit end code, 10 bits in 2 bytes. That is the "0 2" expected for empty.sql.
    const auto nothing = empty->finish();
    ASSERT_OK(nothing);

    auto writer = ZipWriter::create(dir.path() / "out.zip", FileAccess::private_);
    ASSERT_OK(writer);
    ASSERT_OK(writer->add_directory("ID/"));
    ASSERT_OK(writer->add_deflated("ID/patients.sql", *deflated));
    ASSERT_OK(writer->add_deflated("ID/empty.sql", *nothing));
    ASSERT_OK(writer->finish());
    const std::string crc = fmt::format("{:08x}", deflated->crc32);
    // The modes include the file type: 0o100600 is a regular file for its owner alone, 0o40777 a
    // directory. Private access narrows the files' modes, not the directories'.
    EXPECT_EQ(python_listing(dir.path() / "out.zip"),
              fmt::format("ID/ 0 0 00000000 0o40777 (1980, 1, 1, 0, 0, 0) 0\n"
                          "ID/patients.sql {} {} {} 0o100600 (1980, 1, 1, 0, 0, 0) {}\n"
                          "ID/empty.sql 0 2 00000000 0o100600 (1980, 1, 1, 0, 0, 0) 0\n",
                          text.size(), deflated->compressed_size, crc, text.size()));
    // The bytes themselves, as the restore reads them.
    auto reader = ZipReader::open(dir.path() / "out.zip");
    ASSERT_OK(reader);
    // Entries count from 0 in the order added, so 1 is patients.sql, after "ID/".
    ASSERT_OK(reader->extract(1, dir.path() / "patients.sql"));
    EXPECT_TRUE(testutil::read_file(dir.path() / "patients.sql") == text);

    // An unfinished file is removed; a link is never written through.
    {
        // The inner scope destroys the file object without `finish`, so the removal has happened
        // before the check that follows.
        auto dropped =
            DeflateFile::create(dir.path() / "dropped.deflate", FileAccess::private_, pool);
        ASSERT_OK(dropped);
        ASSERT_OK(dropped->write(text));
    }
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "dropped.deflate"));
    // The link dangles on purpose: an open that followed it would create `target`, which the last
    // check would find.
    std::filesystem::create_symlink(dir.path() / "target", dir.path() / "link.deflate");
    EXPECT_FALSE(DeflateFile::create(dir.path() / "link.deflate", FileAccess::private_, pool));
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "target"));
}

// A table's dump can pass 4 GiB: its entry takes ZIP64 sizes.
TEST(ZipWriterTest, DeflatedEntryLargerThan4GiB) {
    testutil::TempDir dir;
    // 4 GiB + 1 MiB is 4296015872, past the 4294967295 a 32-bit size field can hold; cut to 32
    // bits it would read 1048576. It is a whole number of blocks, so the loop writes exactly this
    // much in 4097 rounds.
    constexpr std::uint64_t k_size = (std::uint64_t{4} << 30) + (1 << 20);
    const std::string block(1 << 20, '\0');
    DeflatePool pool(4);
    auto deflating = DeflateFile::create(dir.path() / "big.deflate", FileAccess::private_, pool);
    ASSERT_OK(deflating);
    for (std::uint64_t written = 0; written < k_size; written += block.size()) {
        ASSERT_OK(deflating->write(block));
    }
    const auto deflated = deflating->finish();
    ASSERT_OK(deflated);
    auto writer = ZipWriter::create(dir.path() / "big.zip", FileAccess::private_);
    ASSERT_OK(writer);
    ASSERT_OK(writer->add_deflated("big.sql", *deflated));
    // An entry behind the large one shows that the writer still records the right place for what
    // follows.
    ASSERT_OK(writer->add_directory("after/"));
    ASSERT_OK(writer->finish());
    // Reading 4 GiB back would only check zlib again; the sizes and places are ours.
    EXPECT_EQ(python_listing(dir.path() / "big.zip", 0),
              fmt::format("big.sql {} {} {:08x} 0o100600 (1980, 1, 1, 0, 0, 0) -\n"
                          "after/ 0 0 00000000 0o40777 (1980, 1, 1, 0, 0, 0) 0\n",
                          k_size, deflated->compressed_size, deflated->crc32));
    // The restore's reader checks each local header against the central directory.
    auto reader = ZipReader::open(dir.path() / "big.zip");
    ASSERT_OK(reader);
    const auto entries = reader->entries();
    ASSERT_OK(entries);
    ASSERT_EQ(entries->size(), 2U);
    EXPECT_EQ((*entries)[0].size, k_size);
}

TEST(ZipWriterTest, ArchiveAppearsWholeAtTheFinishOrNotAtAll) {
    testutil::TempDir dir;
    // A private archive is never readable by others, also when it replaces a readable file,
    // which stays as it was until the new archive is whole.
    std::ofstream(dir.path() / "private.zip") << "old";
    ::chmod((dir.path() / "private.zip").c_str(), 0644);
    auto private_writer = ZipWriter::create(dir.path() / "private.zip", FileAccess::private_);
    ASSERT_OK(private_writer);
    ASSERT_OK(private_writer->add_directory("ID/"));
    EXPECT_EQ(testutil::read_file(dir.path() / "private.zip"), "old");
    ASSERT_OK(private_writer->finish());
    struct stat info {};
    ASSERT_EQ(::stat((dir.path() / "private.zip").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600U);

    // A failed entry leaves nothing once the writer is dropped; names are never taken twice.
    {
        auto writer = ZipWriter::create(dir.path() / "out.zip");
        ASSERT_OK(writer);
        // The source doesn't exist, so this entry fails; the next call shows that the writer still
        // takes others afterwards.
        const auto added = writer->add_file("x.sql", dir.path() / "missing.sql");
        ASSERT_FALSE(added.has_value());
        EXPECT_TRUE(added.error().is<error::Io>());
        ASSERT_OK(writer->add_data("y.sql", "SELECT 1;\n"));
        const auto twice = writer->add_data("y.sql", "SELECT 2;\n");
        ASSERT_FALSE(twice.has_value());
        EXPECT_EQ(twice.error().get_if<error::Io>()->code, std::errc::file_exists);
    }
    // Only private.zip may remain. A temporary file left by either writer would raise the count to
    // 2.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                            std::filesystem::directory_iterator()),
              1);
    EXPECT_FALSE(ZipWriter::create("/proc/no/such/dir/out.zip").has_value());
}

// The entries written in one order and listed in another, as libzip and Python read them: names
// in UTF-8, data and checksums intact.
TEST(ZipWriterTest, CentralDirectoryInTheOrderAsked) {
    testutil::TempDir dir;
    DeflatePool pool(3);
    std::string rows;
    // The rows vary so that the data isn't trivially compressible: the loop ends near 77000 rows,
    // below the modulus 100003, so no number repeats, and the product stays within an int.
    for (int i = 0; rows.size() < 3 * 1024 * 1024 + 12345; ++i) {
        rows +=
            "INSERT INTO t VALUES (" + std::to_string(i * 7919 % 100003) + ", 'Z\xC3\xBCrich');\n";
    }
    auto deflating = DeflateFile::create(dir.path() / "rows.deflate", FileAccess::private_, pool);
    ASSERT_OK(deflating);
    // Pieces of 300000 bytes end in the middle of rows, so nothing may depend on where a write
    // stops.
    for (std::size_t at = 0; at < rows.size(); at += 300000) {
        ASSERT_OK(deflating->write(std::string_view(rows).substr(at, 300000)));
    }
    const auto deflated = deflating->finish();
    ASSERT_OK(deflated);
    EXPECT_LT(deflated->compressed_size, rows.size() / 4);

    auto writer = ZipWriter::create(dir.path() / "out.zip", FileAccess::private_);
    ASSERT_OK(writer);
    ASSERT_OK(writer->add_deflated("ID/b/r\xC3\xA4ume.sql", *deflated));
    ASSERT_OK(writer->add_data("ID/manifest.json", "{}"));
    ASSERT_OK(writer->add_directory("ID/b/"));
    ASSERT_OK(writer->add_directory("ID/"));
    // The names given here set the order of the listing, nearly the reverse of the order written;
    // the data stays where it was. The result is the size of the whole archive.
    const auto size = writer->finish({"ID/", "ID/manifest.json", "ID/b/", "ID/b/r\xC3\xA4ume.sql"});
    ASSERT_OK(size);
    EXPECT_EQ(*size, std::filesystem::file_size(dir.path() / "out.zip"));
    // "{}" takes 4 bytes deflated: 3 header bits, two 8-bit codes and a 7-bit end code make 26
    // bits. Its checksum is a constant here, not a value taken from the writer.
    EXPECT_EQ(python_listing(dir.path() / "out.zip"),
              fmt::format("ID/ 0 0 00000000 0o40777 (1980, 1, 1, 0, 0, 0) 0\n"
                          "ID/manifest.json 2 4 {:08x} 0o100600 (1980, 1, 1, 0, 0, 0) 2\n"
                          "ID/b/ 0 0 00000000 0o40777 (1980, 1, 1, 0, 0, 0) 0\n"
                          "ID/b/r\xC3\xA4ume.sql {} {} {:08x} 0o100600 (1980, 1, 1, 0, 0, 0) {}\n",
                          0xa3a6bf43U, rows.size(), deflated->compressed_size, deflated->crc32,
                          rows.size()));
    auto reader = ZipReader::open(dir.path() / "out.zip");
    ASSERT_OK(reader);
    const auto entries = reader->entries();
    ASSERT_OK(entries);
    ASSERT_EQ(entries->size(), 4U);
    EXPECT_EQ((*entries)[3].name, "ID/b/r\xC3\xA4ume.sql");
    EXPECT_EQ((*entries)[3].size, rows.size());
    // The index comes from the listed entry itself, as this one was written first but is listed
    // last.
    ASSERT_OK(reader->extract((*entries)[3].index, dir.path() / "rows.sql"));
    EXPECT_TRUE(testutil::read_file(dir.path() / "rows.sql") == rows);
}

}  // namespace
}  // namespace corlen::infra
