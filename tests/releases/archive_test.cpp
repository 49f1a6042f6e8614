// The archive check against listings and against archives made by the real tar.
#include "releases/archive.hpp"

#include <chrono>
#include <fstream>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "infra/process.hpp"
#include "releases/release_bucket.hpp"
#include "support/child.hpp"
#include "support/expected.hpp"

namespace corlen::releases {
namespace {

namespace fs = std::filesystem;
using testing::list_tree;
using testing::make_tar_gz;
using testing::write_tree;

TarMember file(std::string name, unsigned mode = 0644) {
    return {.type = '-', .mode = mode, .name = std::move(name)};
}
// Symbolic links are expected with mode 0777. A hard link, type 'h', is listed with the mode of
// the file it shares, so a test comparing modes must override this one.
TarMember link(std::string name, std::string target, char type = 'l') {
    return {.type = type, .mode = 0777, .name = std::move(name), .link_target = std::move(target)};
}

// Uses EXPECT and not ASSERT, because ASSERT returns without a value and so cannot stand in a
// function that returns a string. A failed run is recorded and yields empty bytes.
std::string gzip_of(std::string text) {
    const auto zipped = infra::run_process({.argv = {"gzip", "-c"}, .stdin_data = std::move(text)},
                                           std::chrono::seconds(60));
    EXPECT_TRUE(zipped && zipped->success());
    return zipped ? zipped->out : "";
}

// Source tree and archive share one temporary folder. Each write replaces the archive before it,
// so a listing must be taken before the next write.
class TarListingTest : public ::testing::Test {
  protected:
    fs::path write(const std::string& bytes) {
        const auto path = m_dir.path() / "archive.tar.gz";
        // The unnamed stream is closed at the end of this statement, so the bytes are on disk
        // before the path is returned.
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }
    fs::path src() const { return m_dir.path() / "src"; }

    testutil::TempDir m_dir;
};

TEST_F(TarListingTest, ReadsWhatTarWritesInEachFormat) {
    // A space, a quote, a line feed and a two-byte UTF-8 letter: characters that a textual listing
    // may quote or escape, and that must come back unchanged.
    const std::string odd = "r/a b\"c\n\xc3\xa9";
    // The last component has 110 bytes, more than the 100 of the ustar name field, so only the gnu
    // and pax formats can carry it.
    const std::string deep = "r/" + std::string(120, 'd') + "/" + std::string(110, 'f');
    write_tree(src(), {{odd, "abc"}, {deep, "x"}, {"r/s", "#!"}});
    fs::create_hard_link(src() / "r/s", src() / "r/h");
    // The target itself contains " -> ", the mark that a verbose tar listing puts between a link's
    // name and its target, so splitting at the wrong arrow would show here.
    fs::create_symlink("../x -> y", src() / "r/l");
    ASSERT_EQ(::mkfifo((src() / "r/p").c_str(), 0640), 0);
    // Mode bits belong to the inode, so this also changes r/h, the hard link made above.
    fs::permissions(src() / "r/s", fs::perms(04755));
    fs::permissions(src() / "r", fs::perms(0755));
    for (const std::string format : {"gnu", "pax", "ustar"}) {
        SCOPED_TRACE(format);
        // ustar holds neither the long name nor a name with a line feed.
        std::vector<std::string> members = {"r/s", "r/h", "r/l", "r/p"};
        if (format != "ustar") {
            members.insert(members.end(), {odd, deep});
        }
        const auto listed = list_tar_gz(write(make_tar_gz(
            src(), members, {"--format=" + format, "--owner=0", "--group=0", "--numeric-owner"})));
        ASSERT_OK(listed);
        // Same order as the members given to tar, since the vectors are compared element by
        // element. r/s comes before r/h, so tar stores r/s as the file and r/h as the link to it.
        std::vector<TarMember> expected = {file("r/s", 04755), link("r/h", "r/s", 'h'),
                                           link("r/l", "../x -> y"),
                                           TarMember{.type = 'p', .mode = 0640, .name = "r/p"}};
        if (format != "ustar") {
            expected.insert(expected.end(), {file(odd), file(deep)});
        }
        // Replaces the 0777 from link() with the mode r/h shares with r/s.
        expected[1].mode = 04755;
        EXPECT_EQ(*listed, expected);
    }
}

TEST_F(TarListingTest, RefusesWhatIsNotAWholeGzippedTar) {
    write_tree(src(), {{"r/a", std::string(100000, 'a')}});
    const std::string whole = make_tar_gz(src(), {"r"});
    // The cases break at different layers: no gzip stream at all, a valid gzip stream whose
    // content is no tar, and a real archive cut in the middle of its stream.
    const struct {
        std::string label;
        std::string bytes;
    } cases[] = {
        {"not gzip", "not gzip at all"},
        {"gzip of no tar", gzip_of("plain text, no tar headers\n")},
        {"cut short", whole.substr(0, whole.size() / 2)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto listed = list_tar_gz(write(c.bytes));
        ASSERT_FALSE(listed);
        EXPECT_NE(listed.error().get_if<error::Internal>(), nullptr)
            << error::debug_string(listed.error());
    }
}

TEST(TarMemberCheckTest, RefusesMembersThatCanLandOutside) {
    // Symbolic link targets count from the link's own folder, hard link targets from the archive's
    // top. From jdk/l, ".." reaches the top and passes, while "../../etc" goes one above it; from
    // l, "jdk/../.." goes down one and up two. A hard link needs a regular file listed earlier,
    // and "./jdk/bin/java" matches "jdk/bin/java". Of the special mode bits, 04000 and 02000 are
    // refused on files, while 01000 on a folder is accepted.
    const struct {
        std::string label;
        std::vector<TarMember> members;
        std::string refusal;  // a part of the reason; empty: accepted
    } cases[] = {
        {"plain tree with inner links",
         {file("./jdk/bin/java"), link("jdk/legal/a/NOTICE", "../b/NOTICE"),
          link("jdk/lib/cur", "."), link("jdk/h", "jdk/bin/java", 'h')},
         ""},
        {"absolute name", {file("/etc/cron.d/x")}, "absolute name"},
        {"parent component", {file("jdk/../../x")}, "\"..\" component"},
        {"absolute link", {link("jdk/passwd", "/etc/passwd")}, "outside"},
        {"link climbing out", {link("jdk/l", "../../etc")}, "outside"},
        {"link climbing to the top only", {link("jdk/l", "..")}, ""},
        {"parent after a name", {link("l", "jdk/../..")}, "outside"},
        {"member below a link", {link("jdk/l", "."), file("jdk/l/x")}, "below a symbolic link"},
        {"hard link to outside", {link("h", "/etc/shadow", 'h')}, "hard link"},
        {"hard link to a link", {link("l", "x"), link("h", "l", 'h')}, "hard link"},
        {"hard link to a later file", {link("h", "f", 'h'), file("f")}, "hard link"},
        {"device", {TarMember{.type = 'c', .mode = 0666, .name = "null"}}, "special type"},
        {"fifo", {TarMember{.type = 'p', .mode = 0644, .name = "p"}}, "special type"},
        {"set-user-id", {file("bin/x", 04755)}, "set-user-id"},
        {"set-group-id", {file("bin/x", 02744)}, "set-group-id"},
        {"sticky folder", {TarMember{.type = 'd', .mode = 01777, .name = "tmp"}}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string refused = refuse_unsafe_members(c.members);
        // Searching for an empty string succeeds in any text, so accepted cases need an exact
        // comparison or a refusal would pass unnoticed.
        if (c.refusal.empty()) {
            EXPECT_EQ(refused, "");
        } else {
            EXPECT_NE(refused.find(c.refusal), std::string::npos) << refused;
        }
    }
}

class ExtractTest : public ::testing::Test {
  protected:
    // Member names are taken relative to src; extra passes further options to tar.
    fs::path archive_of(const std::vector<std::string>& members,
                        const std::vector<std::string>& extra = {}) {
        const auto path = m_dir.path() / "archive.tar.gz";
        const std::string bytes = make_tar_gz(m_dir.path() / "src", members, extra);
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }
    // Creates the folder when it is absent and leaves an existing one alone, so it can be called
    // again after a removal and for reading results.
    fs::path into() {
        const auto path = m_dir.path() / "into";
        fs::create_directories(path);
        return path;
    }
    // The extraction folder, opened.
    infra::Directory into_folder() { return infra::Directory::open(into()).value(); }

    testutil::TempDir m_dir;
};

TEST_F(ExtractTest, ExtractsATreeWithInnerLinks) {
    write_tree(m_dir.path() / "src", {{"jre/bin/java", "#!/bin/sh\n"}, {"jre/legal/b/N", "n"}});
    fs::create_directories(m_dir.path() / "src/jre/legal/a");
    // Seen from jre/legal/a, the target leads to jre/legal/b/N, which stays inside the tree.
    fs::create_symlink("../b/N", m_dir.path() / "src/jre/legal/a/N");
    const auto archive = archive_of({"jre"});
    ASSERT_OK(extract_tar_gz(archive, into_folder(), "JRE 21"));
    // Reading through the link shows both that it was extracted and that it still resolves.
    EXPECT_EQ(testutil::read_file(into() / "jre/legal/a/N"), "n");
}

TEST_F(ExtractTest, RefusesCraftedArchivesAndWritesNothing) {
    write_tree(m_dir.path() / "src", {{"ok/index.html", "hi"}});
    fs::create_symlink("/etc", m_dir.path() / "src/etc-link");
    const auto outside = m_dir.path() / "outside.txt";
    std::ofstream(outside) << "outside";
    // The option -P keeps a leading "/" or ".." that tar would otherwise strip from names.
    // outside.txt lies beside src, so "../outside.txt" reaches it. Where "ok" comes first, a
    // harmless member precedes the refused one, so an empty folder afterwards shows that the whole
    // list is checked before anything is written.
    const struct {
        std::string label;
        std::vector<std::string> members;
        std::vector<std::string> extra;
    } cases[] = {
        {"a link to /etc", {"ok", "etc-link"}, {}},
        {"an absolute name", {outside.string()}, {"-P"}},
        {"a \"..\" name", {"ok", "../outside.txt"}, {"-P"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Clears what an earlier case may have left; into_folder() below creates the folder anew.
        fs::remove_all(into());
        const auto extracted =
            extract_tar_gz(archive_of(c.members, c.extra), into_folder(), "tavo-quillet");
        ASSERT_FALSE(extracted);
        const auto* internal = extracted.error().get_if<error::Internal>();
        ASSERT_NE(internal, nullptr) << error::debug_string(extracted.error());
        // The words "archive member" tie the failure to the member check and not to some other
        // failure of the extraction.
        EXPECT_TRUE(
            internal->message.starts_with("Failed to extract tavo-quillet tarball: archive member"))
            << internal->message;
        EXPECT_EQ(list_tree(into()), std::vector<std::string>{});
    }
}

TEST_F(ExtractTest, TarFailureCarriesItsMessage) {
    const auto path = m_dir.path() / "broken.tar.gz";
    std::ofstream(path) << "not gzip at all";
    const auto extracted = extract_tar_gz(path, into_folder(), "JRE 21");
    ASSERT_FALSE(extracted);
    // Only the prefix with the caller's label is compared, so the text after it may vary.
    EXPECT_NE(error::debug_string(extracted.error()).find("Failed to extract JRE 21 tarball: "),
              std::string::npos)
        << error::debug_string(extracted.error());
}

}  // namespace
}  // namespace corlen::releases
