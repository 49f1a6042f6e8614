// JAR, front-end and Java runtime pulls against the release bucket of the fake Google server,
// with real JARs, the real tar, real java and the real nginx.
#include "releases/pull.hpp"

#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include "infra/process.hpp"
#include "releases/release_bucket.hpp"
#include "releases/runtime.hpp"
#include "support/child.hpp"
#include "support/expected.hpp"
#include "support/link_swap.hpp"
#include "support/network.hpp"
#include "support/nginx.hpp"

namespace corlen::releases {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::list_tree;
using testing::make_tar_gz;
using testing::meta_json;
using testing::probe_jar;
using testing::write_tree;

// Pulls install at these absolute paths. Several tests compare the complete listing of a folder,
// so they need it free of files from other tests.
const fs::path k_jars = "/opt/tavo/jars";
const fs::path k_jres = "/opt/tavo/jres";

// Puts standard error after standard output whatever the order in which they were written. The
// exit status is not looked at, so callers judge by the text alone.
std::string run_output(const std::vector<std::string>& argv) {
    const auto ran = infra::run_process({.argv = argv}, 60s);
    return ran ? ran->out + ran->err : "<did not start>";
}

class JarPullTest : public testing::ReleaseBucketTest {};

TEST_F(JarPullTest, PullInstallsTheBuildAndKeepsOneBackup) {
    publish_jar("tavo-brask", "a1", 1);
    const auto first = pull_jar("tavo-brask");
    ASSERT_OK(first);
    // The size is the JAR's byte count divided by 1048576. It is printed through the JSON library
    // so that its digits match those of the serialized result.
    EXPECT_EQ(serialize_jar_pull_result(*first).dump(),
              fmt::format(R"({{"service":"tavo-brask","success":true,"local_path":"{}",)"
                          R"("short_sha":"a1","size_mb":{},"message":"OK"}})",
                          (k_jars / "tavo-brask.jar").string(),
                          nlohmann::json(probe_jar(1).size() / 1048576.0).dump()));
    // Running the installed JAR shows that the file works as a program, not just that its bytes
    // arrived.
    EXPECT_EQ(run_output({"java", "-jar", (k_jars / "tavo-brask.jar").string()}),
              "probe build 1\n");
    EXPECT_EQ(testutil::read_file(k_jars / "tavo-brask.meta.json"), meta_json("tavo-brask", "a1"));

    // Builds 1, 2 and 1 are pulled in turn. The backup must then hold build 2; a backup made once
    // and not refreshed would still hold build 1.
    publish_jar("tavo-brask", "b2", 2);
    ASSERT_OK(pull_jar("tavo-brask"));
    publish_jar("tavo-brask", "c3", 1);
    ASSERT_OK(pull_jar("tavo-brask"));
    EXPECT_EQ(testutil::read_file(k_jars / "tavo-brask.jar"), probe_jar(1));
    EXPECT_EQ(testutil::read_file(k_jars / "tavo-brask.jar.bak"), probe_jar(2));
    // The full listing shows that the metadata gets no backup and that no download folder remains.
    EXPECT_EQ(list_tree(k_jars), (std::vector<std::string>{"tavo-brask.jar", "tavo-brask.jar.bak",
                                                           "tavo-brask.meta.json"}));
    EXPECT_EQ(temporary_leftovers(), std::vector<std::string>{});
}

TEST_F(JarPullTest, AFailedDownloadLeavesTheCurrentJar) {
    publish_jar("tavo-wexa", "a1", 1);
    ASSERT_OK(pull_jar("tavo-wexa"));
    publish_jar("tavo-wexa", "b2", 2);
    // Breaks off the JAR after 100 bytes. The new metadata in the bucket is intact, so the checks
    // below show that it is not installed without its JAR: both files stay at "a1".
    m_google.break_off_object(testing::k_bucket, "jars/tavo-wexa/latest/tavo-wexa.jar", 100);
    const auto failed = pull_jar("tavo-wexa");
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().is<error::GcsConnection>()) << error::debug_string(failed.error());
    EXPECT_EQ(testutil::read_file(k_jars / "tavo-wexa.jar"), probe_jar(1));
    EXPECT_EQ(testutil::read_file(k_jars / "tavo-wexa.meta.json"), meta_json("tavo-wexa", "a1"));
    // No backup appears either, so a failed pull does not leave the current JAR copied under a
    // second name.
    EXPECT_EQ(list_tree(k_jars),
              (std::vector<std::string>{"tavo-wexa.jar", "tavo-wexa.meta.json"}));
}

// Whoever owns the JAR folder swaps the private folder of each download there for a link to a
// folder of root's, again and again, while JARs are pulled: the previous JAR is kept, renamed and
// replaced only in the JAR folder, nothing lands where the link points.
TEST_F(JarPullTest, LinksSwappedInTheJarFolderTakeNothingElsewhere) {
    // On the JAR folder's file system, where a link to the JAR could be made.
    const fs::path victim = "/opt/root-only";
    fs::create_directories(victim);
    publish_jar("tavo-brask", "a1", 1);
    ASSERT_OK(pull_jar("tavo-brask"));
    int swaps = 0;
    int changes = 0;
    {
        // The swapper works for as long as this block lasts. Its counters are read before it is
        // destroyed, and the checks after the block run undisturbed.
        testutil::LinkSwapper swapper(k_jars, ".tavo-brask.jar.download-", victim);
        // The results are ignored because a pull may well fail when its folder vanishes under it.
        // What counts is where files end up.
        for (int i = 0; i < 30; ++i) {
            (void)pull_jar("tavo-brask");
        }
        swaps = swapper.swaps();
        changes = swapper.target_changes();
    }
    // Without a single swap the test would pass while testing nothing.
    EXPECT_GT(swaps, 0);
    EXPECT_EQ(changes, 0) << "something was written where the link points";
    EXPECT_EQ(list_tree(victim), std::vector<std::string>{});
    // With the swapping over, a pull must succeed again, so the earlier rounds left nothing that
    // blocks it. The bucket held build 1 throughout, hence the same content in the JAR and its
    // backup.
    ASSERT_OK(pull_jar("tavo-brask"));
    EXPECT_EQ(testutil::read_file(k_jars / "tavo-brask.jar"), probe_jar(1));
    EXPECT_EQ(testutil::read_file(k_jars / "tavo-brask.jar.bak"), probe_jar(1));
}

TEST_F(JarPullTest, UnknownNamesAreRefusedBeforeTheConfigurationIsRead) {
    // Not valid TOML: if the configuration were read first, the error would be about that file and
    // not about the name.
    std::ofstream("/usr/local/etc/tavo-corlen/corlen.toml") << "not toml [";
    // An unknown name, an empty one and a known one behind a path. The message repeats the name as
    // it was given.
    for (const char* name : {"tavo-nope", "", "../tavo-brask"}) {
        const auto refused = pull_jar(name);
        ASSERT_FALSE(refused);
        EXPECT_EQ(error::debug_string(refused.error()),
                  fmt::format("Validation(\"Unknown service: '{}'. Valid services: tavo-brask, "
                              "tavo-wexa, tavo-pacs, tavo-auth, tavo-dravi, tavo-pelto, tavo-comm, "
                              "tavo-realtime, tavo-bridge, tavo-sendal, tavo-integration\")",
                              name));
    }
    EXPECT_EQ(downloads(), 0);
}

TEST_F(JarPullTest, PullAllReportsEachNameAndSumsTheSuccesses) {
    // One name per outcome: tavo-pacs is complete, tavo-dravi has nothing in the bucket, the
    // metadata of tavo-comm ends in the middle of the JSON, and "x" is no service. A failure must
    // not stop the names after it.
    publish_jar("tavo-pacs", "p1", 2);
    put("jars/tavo-comm/latest/meta.json", "{\"service\":");
    const PullAllResult all = pull_service_jars({"tavo-pacs", "tavo-dravi", "tavo-comm", "x"});
    ASSERT_EQ(all.results.size(), 4U);
    EXPECT_TRUE(all.results[0].success);
    // Compares the whole entry, so the fields not named here must have kept their defaults. The
    // message is the one meant for users, not the debug text.
    EXPECT_EQ(all.results[1], (JarPullResult{.service = "tavo-dravi",
                                             .message = "Cannot connect to cloud storage. Check "
                                                        "credentials."}));
    EXPECT_FALSE(all.results[2].success);
    EXPECT_TRUE(all.results[2].message.starts_with("JSON error: ")) << all.results[2].message;
    EXPECT_TRUE(all.results[3].message.starts_with("Validation failed: Unknown service: 'x'"));
    // One pull succeeded, so the total equals its size. The next check rules out that both are
    // simply zero.
    EXPECT_DOUBLE_EQ(all.total_size_mb, all.results[0].size_mb);
    EXPECT_GT(all.total_size_mb, 0);
    // Failed names stay in the serialized list.
    EXPECT_EQ(serialize_pull_all_result(all)["results"].size(), 4U);
}

TEST_F(JarPullTest, AnEmptyListPullsNothing) {
    const PullAllResult all = pull_service_jars({});
    EXPECT_TRUE(all.results.empty());
    EXPECT_EQ(all.total_size_mb, 0);
    EXPECT_EQ(downloads(), 0);
    EXPECT_EQ(serialize_pull_all_result(all).dump(), R"({"results":[],"total_size_mb":0.0})");
}

class RuntimeTest : public testing::ReleaseBucketTest {
  protected:
    // A runtime archive whose bin/java runs the machine's java and says which archive it is.
    void publish_runtime(const std::string& file, const std::string& mark) {
        // A folder per mark keeps the files of two archives apart when a test publishes both.
        const auto src = work() / ("runtime-" + mark);
        // The script reports its mark on standard error, which leaves standard output to the Java
        // program. It then replaces itself with the java found on the PATH and hands on its
        // arguments unchanged.
        write_tree(src, {{"jdk-21.0.4+7-jre/bin/java",
                          "#!/bin/sh\necho \"runtime " + mark + "\" >&2\nexec java \"$@\"\n"},
                         {"jdk-21.0.4+7-jre/release", "JAVA_VERSION=\"21\"\n"}});
        // Mode 0755, set before packing so that the archive carries the execute bits; without them
        // the installed bin/java could not be started.
        fs::permissions(src / "jdk-21.0.4+7-jre/bin/java",
                        fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
        put("jres/" + file, make_tar_gz(src, {"jdk-21.0.4+7-jre"}));
    }
};

TEST_F(RuntimeTest, PulledServicesGetTheirRuntimeOnce) {
    publish_jar("tavo-brask", "a1", 1);
    publish_jar("tavo-wexa", "b1", 2);
    // The archive named for mac-x64 is not in the bucket, so picking the wrong platform would
    // leave no runtime to run.
    put("jres/jre-manifest.json",
        R"({"21":{"mac-x64":"wrong.tar.gz","linux-x64":"temurin-21-linux.tar.gz"}})");
    publish_runtime("temurin-21-linux.tar.gz", "one");
    const PullAllResult all = pull_service_jars({"tavo-brask", "tavo-wexa"});
    ASSERT_TRUE(all.results[0].success && all.results[1].success);
    // The archive's top folder is jdk-21.0.4+7-jre, but bin/java is expected right under
    // temurin-21: the folder is named after the Java version, not after the archive's content.
    const auto java = k_jres / "temurin-21/bin/java";
    // The output must hold the script's mark and the real java's version line, which shows that
    // the script ran and passed the call on.
    const std::string version = run_output({java.string(), "-version"});
    EXPECT_NE(version.find("runtime one"), std::string::npos) << version;
    EXPECT_NE(version.find("openjdk version"), std::string::npos) << version;
    // The script writes its mark before Java starts, yet it comes last here because run_output
    // appends standard error to standard output.
    EXPECT_EQ(run_output({java.string(), "-jar", (k_jars / "tavo-wexa.jar").string()}),
              "probe build 2\nruntime one\n");

    // Present now: another archive in the bucket is not fetched.
    publish_runtime("temurin-21-linux.tar.gz", "two");
    // The bucket now holds archive "two" under the same name. An installed runtime is kept as it
    // is, so the mark is still "one".
    ASSERT_TRUE(pull_service_jars({"tavo-brask"}).results[0].success);
    EXPECT_NE(run_output({java.string(), "-version"}).find("runtime one"), std::string::npos);
    EXPECT_EQ(list_tree(k_jres).front(), "temurin-21");
    EXPECT_EQ(temporary_leftovers(), std::vector<std::string>{});
}

TEST_F(RuntimeTest, RuntimeFaultsLeaveThePullsAndTheFoldersAlone) {
    // Requires that the JAR pull succeeds although the runtime cannot be installed, and that the
    // runtime folder stays empty. An ASSERT in a lambda leaves just the lambda, so the later steps
    // still run after a failure.
    const auto unchanged = [this](const std::string& label) {
        SCOPED_TRACE(label);
        const PullAllResult all = pull_service_jars({"tavo-brask"});
        ASSERT_EQ(all.results.size(), 1U);
        EXPECT_TRUE(all.results[0].success);
        EXPECT_EQ(list_tree(k_jres), std::vector<std::string>{});
        EXPECT_EQ(temporary_leftovers(), std::vector<std::string>{});
    };
    // The steps build on each other: each replaces an object in the bucket so that the runtime is
    // refused for another reason, from a missing manifest to a bad archive.
    publish_jar("tavo-brask", "a1", 1);
    unchanged("no runtime manifest");
    put("jres/jre-manifest.json", R"({"25":{"linux-x64":"jre-25.tar.gz"}})");
    unchanged("no entry for the version");
    put("jres/jre-manifest.json", R"({"21":{"mac-x64":"jre-21.tar.gz"}})");
    unchanged("no entry for the platform");
    put("jres/jre-manifest.json", R"({"21":{"linux-x64":"../jre-21.tar.gz"}})");
    unchanged("an archive name with a path");
    // The last argument is the Java version written into the JAR's metadata. The pull of a3 leaves
    // it out again, so that the archive step is reached with a usable version.
    publish_jar("tavo-brask", "a2", 1, "../21");
    unchanged("a Java version with a path");
    publish_jar("tavo-brask", "a3", 1);
    put("jres/jre-manifest.json", R"({"21":{"linux-x64":"jre-21.tar.gz"}})");
    const auto src = work() / "crafted";
    write_tree(src, {{"jre/bin/java", "#!/bin/sh\n"}});
    // The bin/java beside it is harmless, so the link to /etc is what gets the archive refused,
    // and with it the files that would have been fine.
    fs::create_symlink("/etc", src / "jre/etc");
    put("jres/jre-21.tar.gz", make_tar_gz(src, {"jre"}));
    unchanged("an archive with a link out of its folder");
}

// Runs without a fixture and so without a bucket: the version is refused by its text alone. The
// empty version matters too, since it would give a folder name with nothing after the prefix.
TEST(EnsureRuntimeTest, RefusesAVersionThatIsNoFileName) {
    for (const char* version : {"../21", "21/x", ""}) {
        const auto refused = ensure_java_runtime(version);
        ASSERT_FALSE(refused);
        EXPECT_EQ(error::debug_string(refused.error()),
                  fmt::format("Validation(\"'{}' is not a valid Java version\")", version));
    }
}

// nginx for the front-end pull: a main configuration of the test's own at /etc/nginx/nginx.conf
// (scripts/isolate hides the machine's /etc/nginx), where the product's `nginx -s reload` finds
// it, and a master process in the test's private network.
// Made before the release bucket points TMPDIR at the folder whose leftovers the tests count.
class PrivateNetworkAndNginx {
  protected:
    // Entered while the fixture is being built, so the servers started afterwards listen in the
    // private network and a fixed port like 8081 cannot clash with the machine's own.
    PrivateNetworkAndNginx() { testutil::enter_private_network(); }

    // Members are built before the constructor's body, so this object exists before the network is
    // entered. Its start() is called later, from a test.
    testutil::TestNginx m_nginx{"/etc/nginx/nginx.conf", "/etc/nginx/conf.d/*.conf"};
};

// Bases are built from left to right, so the order here matters: the private network comes first
// and the release bucket after it. Swapping them would break both that and the count of temporary
// files.
class FrontendPullTest : public PrivateNetworkAndNginx, public testing::ReleaseBucketTest {
  protected:
    // Gives every test a published bundle v1. Its old.js is missing from the later bundles, which
    // lets a test see whether old files are removed.
    void SetUp() override {
        publish_bundle("v1", {{"index.html", "front end v1"}, {"old.js", "old"}});
    }
    void publish_nginx_template() {
        // The port and the root have to agree with served() and with the folder the pull installs
        // into.
        put("templates/nginx/tavo-quillet.conf",
            "server { listen 127.0.0.1:8081; root /opt/tavo/nginx/html; }\n");
    }
    void start_nginx() { m_nginx.start(); }
    void publish_bundle(const std::string& mark, const std::map<std::string, std::string>& files) {
        // A folder of its own for each mark, so a file from one bundle cannot slip into the
        // archive of another.
        const auto src = work() / ("bundle-" + mark);
        write_tree(src, files);
        put("jars/tavo-quillet/latest/meta.json", meta_json("tavo-quillet", "fe-" + mark));
        std::vector<std::string> names;
        // The names go into the archive without a common top folder, so index.html lands directly
        // in the live folder.
        for (const auto& [name, content] : files) {
            names.push_back(name);
        }
        put("jars/tavo-quillet/latest/tavo-quillet.tar.gz", make_tar_gz(src, names));
    }
    // What nginx serves at `path`, asked until it answers 200 (a reload takes a moment).
    static std::string served(const std::string& path) {
        httplib::Client client("127.0.0.1", 8081);
        // Up to 100 tries with pauses of 100 ms, about ten seconds. It returns on the first 200
        // and does not wait for newer content, so it suits changes that are on disk before the
        // call.
        for (int i = 0; i < 100; ++i) {
            if (const auto answer = client.Get(path); answer && answer->status == 200) {
                return answer->body;
            }
            std::this_thread::sleep_for(100ms);
        }
        return "<no answer>";
    }

    const fs::path m_live = "/opt/tavo/nginx/html";
    const fs::path m_backup = "/opt/tavo/nginx/html.bak";
};

TEST_F(FrontendPullTest, ThePulledBundleIsServedAfterTheReload) {
    // nginx has to run before the pull, because the pull's reload is a signal to a running master
    // process.
    start_nginx();
    publish_nginx_template();
    const auto pulled = pull_jar("tavo-quillet");
    ASSERT_OK(pulled);
    // For the front end the result names the live folder, not an archive or a file.
    EXPECT_EQ(pulled->local_path, "/opt/tavo/nginx/html");
    EXPECT_EQ(pulled->short_sha, "fe-v1");
    EXPECT_GT(pulled->size_mb, 0);
    // The template is installed unchanged, under a fixed name that does not depend on the service.
    EXPECT_EQ(testutil::read_file("/etc/nginx/conf.d/tavo.conf"),
              "server { listen 127.0.0.1:8081; root /opt/tavo/nginx/html; }\n");
    EXPECT_EQ(served("/index.html"), "front end v1");
    EXPECT_EQ(testutil::read_file(k_jars / "tavo-quillet.meta.json"),
              meta_json("tavo-quillet", "fe-v1"));
}

TEST_F(FrontendPullTest, EachPullSwapsWholeContentAndKeepsThePreviousAsBackup) {
    // Neither nginx nor a template is there in this test, and the pulls must succeed all the same.
    ASSERT_OK(pull_jar("tavo-quillet"));
    publish_bundle("v2", {{"index.html", "front end v2"}, {"app.js", "new"}});
    ASSERT_OK(pull_jar("tavo-quillet"));
    publish_bundle("v3", {{"index.html", "front end v3"}});
    ASSERT_OK(pull_jar("tavo-quillet"));
    // With v3 live, old.js and app.js are gone, so the folder is replaced as a whole and not
    // filled up with new files.
    EXPECT_EQ(list_tree(m_live), std::vector<std::string>{"index.html"});
    EXPECT_EQ(testutil::read_file(m_live / "index.html"), "front end v3");
    // The backup is v2 in full. v1 is dropped, since one earlier state is kept.
    EXPECT_EQ(list_tree(m_backup), (std::vector<std::string>{"app.js", "index.html"}));
    EXPECT_EQ(testutil::read_file(m_backup / "index.html"), "front end v2");
    // Listing the parent folder shows that no extraction folder is left beside the two.
    EXPECT_EQ(list_tree("/opt/tavo/nginx"),
              (std::vector<std::string>{"html", "html.bak", "html.bak/app.js",
                                        "html.bak/index.html", "html/index.html"}));
    EXPECT_EQ(temporary_leftovers(), std::vector<std::string>{});
}

// Whoever owns the front end's parent folder swaps the private folder each bundle is extracted
// into for a link to a folder of root's, again and again: nothing is extracted there, nor its
// mode changed.
TEST_F(FrontendPullTest, AnExtractionFolderSwappedForALinkTakesNothingElsewhere) {
    const testutil::TempDir victim;
    // Sets a known mode, so that a change made through the link can be seen at the end.
    ASSERT_EQ(::chmod(victim.path().c_str(), 0700), 0);
    ASSERT_OK(pull_jar("tavo-quillet"));
    int swaps = 0;
    int changes = 0;
    {
        // The prefix picks out the private folders that a pull makes beside the live one. As in
        // the JAR test, the swapping ends with this block.
        testutil::LinkSwapper swapper("/opt/tavo/nginx", ".html.new-", victim.path());
        for (int i = 0; i < 20; ++i) {
            (void)pull_jar("tavo-quillet");
        }
        swaps = swapper.swaps();
        changes = swapper.target_changes();
    }
    EXPECT_GT(swaps, 0);
    EXPECT_EQ(changes, 0) << "something was written where the link points";
    EXPECT_EQ(list_tree(victim.path()), std::vector<std::string>{});
    struct stat info {};
    ASSERT_EQ(::stat(victim.path().c_str(), &info), 0);
    // The mask drops the file type and keeps the permission bits together with set-user-ID,
    // set-group-ID and sticky, so a change to one of those would show as well.
    EXPECT_EQ(info.st_mode & 07777, 0700U);
    ASSERT_OK(pull_jar("tavo-quillet"));
    EXPECT_EQ(testutil::read_file(m_live / "index.html"), "front end v1");
}

TEST_F(FrontendPullTest, ABundleThatCannotBeExtractedLeavesTheLiveContent) {
    // Two good pulls first, so that live content and backup differ. A refused bundle must move
    // neither, and with equal content a wrong swap would go unnoticed.
    ASSERT_OK(pull_jar("tavo-quillet"));
    publish_bundle("v2", {{"index.html", "front end v2"}});
    ASSERT_OK(pull_jar("tavo-quillet"));
    const auto crafted = work() / "crafted";
    // An ordinary index.html goes in front of the link. If files were placed live while
    // extracting, "evil" would be there by the time the link is refused.
    write_tree(crafted, {{"index.html", "evil"}});
    fs::create_symlink("/etc", crafted / "etc");
    const struct {
        std::string label;
        std::string bundle;
    } cases[] = {{"not an archive", "not gzip"},
                 {"a link out of the folder", make_tar_gz(crafted, {"index.html", "etc"})}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Replaces the archive only; the metadata in the bucket still belongs to v2, so the
        // failure comes from the extraction.
        put("jars/tavo-quillet/latest/tavo-quillet.tar.gz", c.bundle);
        const auto failed = pull_jar("tavo-quillet");
        ASSERT_FALSE(failed);
        EXPECT_TRUE(error::debug_string(failed.error())
                        .starts_with("Internal(\"Failed to extract tavo-quillet tarball: "))
            << error::debug_string(failed.error());
        EXPECT_EQ(testutil::read_file(m_live / "index.html"), "front end v2");
        EXPECT_EQ(testutil::read_file(m_backup / "index.html"), "front end v1");
        // The five are html, html.bak, the index.html in each, and old.js in the backup of v1.
        EXPECT_EQ(list_tree("/opt/tavo/nginx").size(), 5U);
        EXPECT_EQ(temporary_leftovers(), std::vector<std::string>{});
    }
}

TEST_F(FrontendPullTest, ATemplateNginxRefusesLeavesThePreviousConfiguration) {
    const fs::path conf = "/etc/nginx/conf.d/tavo.conf";
    put("templates/nginx/tavo-quillet.conf",
        "server { listen 127.0.0.1:8081; bogus_directive; }\n");
    // A template that nginx rejects does not fail the pull. There was no earlier configuration to
    // go back to, so no file may remain.
    ASSERT_OK(pull_jar("tavo-quillet"));
    EXPECT_FALSE(fs::exists(conf));

    start_nginx();
    publish_nginx_template();
    ASSERT_OK(pull_jar("tavo-quillet"));
    // Kept for comparison: the next refused template must leave exactly this text in place.
    const std::string good = testutil::read_file(conf);
    EXPECT_EQ(served("/index.html"), "front end v1");

    // The semicolon after /nowhere is missing, so nginx cannot parse the block. The new bundle
    // published with it must go live even so.
    put("templates/nginx/tavo-quillet.conf", "server { listen 127.0.0.1:8081; root /nowhere }\n");
    publish_bundle("v2", {{"index.html", "front end v2"}});
    const auto pulled = pull_jar("tavo-quillet");
    ASSERT_OK(pulled);
    EXPECT_EQ(pulled->short_sha, "fe-v2");
    EXPECT_EQ(testutil::read_file(conf), good);
    // Asks nginx itself whether the configuration on disk is valid, so that a later restart would
    // not trip over the refused template.
    EXPECT_EQ(m_nginx.check().status, 0);
    // The running nginx kept its configuration and serves the new content.
    EXPECT_EQ(served("/index.html"), "front end v2");
    // No second file may stay in this folder, because nginx includes whatever matches *.conf
    // there.
    EXPECT_EQ(list_tree("/etc/nginx/conf.d"), std::vector<std::string>{"tavo.conf"});
}

TEST_F(FrontendPullTest, AMissingNginxTemplateSkipsTheConfiguration) {
    // The fixture publishes a bundle but no template. The missing object counts as "nothing to
    // configure": the content is installed and no configuration is written.
    const auto pulled = pull_jar("tavo-quillet");
    ASSERT_OK(pulled);
    EXPECT_EQ(pulled->short_sha, "fe-v1");
    EXPECT_EQ(testutil::read_file(m_live / "index.html"), "front end v1");
    EXPECT_FALSE(fs::exists("/etc/nginx/conf.d/tavo.conf"));
}

}  // namespace
}  // namespace corlen::releases
