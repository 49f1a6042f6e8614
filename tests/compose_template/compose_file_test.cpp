// The Compose file and the env files on disk and in the fake Google buckets: fetching templates,
// assembling fragments, the checked save with its backup (checked by the real docker-compose),
// and uploads.
#include "compose_template/compose_file.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include "compose_template/env_files.hpp"
#include "compose_template/paths.hpp"
#include "compose_template/templates.hpp"
#include "config/config.hpp"
#include "support/child.hpp"
#include "support/expected.hpp"
#include "support/fake_google.hpp"
#include "support/scoped_env.hpp"

namespace corlen::compose_template {
namespace {

namespace fs = std::filesystem;

// Fetches, assembles, saves and uploads in a temporary deployment folder and compares files,
// modes, objects and messages. The functions take no folder as an argument: it follows from
// docker_compose_path in the stored configuration, so the fixture stores one first and the tests
// reach the same place through deploy(). Templates come from the release bucket and uploads go to
// the backup bucket, both on the fake server named by STORAGE_EMULATOR_HOST. After a refused save
// the tests read the file again, to show that the earlier text is still there.
const std::string k_release(k_release_bucket);
const std::string k_backup(k_backup_bucket);

mode_t mode_of(const fs::path& path) {
    // Zeroed, so that a failed stat yields mode 0, which no expected mode below equals.
    struct stat info {};
    ::stat(path.c_str(), &info);
    // The mask keeps the set-id and sticky bits too, so a comparison with 0600 also fails when one
    // of those is set.
    return info.st_mode & 07777;
}

// Goes round the checks of the save functions, so a test can place files they would refuse, such
// as invalid UTF-8.
void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

class ComposeFilesTest : public ::testing::Test {
  protected:
    ComposeFilesTest() {
        m_google.create_bucket(k_release);
        m_google.create_bucket(k_backup);
        m_google.write_key_file(m_dir.path() / "key.json");
        // The key file has to exist before the configuration that names it is used.
        configure("H1", (m_dir.path() / "key.json").string());
    }
    // Kept apart from the constructor because a fatal assertion returns from its function, which
    // must be void. A key of nullopt stands for a configuration without credentials.
    void configure(const std::string& code, std::optional<std::string> key) {
        config::CorlenConfig config = config::default_config();
        config.hospital_code = code;
        config.gcs_credentials_path = std::move(key);
        config.docker_compose_path = (m_dir.path() / "deploy" / "docker-compose.yml").string();
        ASSERT_OK(config::write_config(config));
    }
    fs::path deploy() const { return m_dir.path() / "deploy"; }

    // Must be declared before m_emulator, whose initialiser asks it for its address. Members are
    // destroyed in reverse, so the variable goes before the server does.
    testutil::FakeGoogle m_google;
    testutil::ScopedEnv m_emulator{"STORAGE_EMULATOR_HOST", m_google.emulator_host()};
    testutil::TempDir m_dir;
};

TEST_F(ComposeFilesTest, FetchesOnlyMissingTemplatesAndSkipsUnknownOnes) {
    m_google.put_object(k_release, "templates/fragments/core.yml", "version: \"3.8\"\n");
    m_google.put_object(k_release, "templates/fragments/wexa.yml", "  wexa:\n    image: w\n");
    write(deploy() / "fragments" / "auth.yml", "  auth: local\n");
    const auto fragments = download_fragments();
    ASSERT_OK(fragments);
    EXPECT_EQ(fragments->fetched, (std::vector<std::string>{"core.yml", "wexa.yml"}));
    // The table has 12 fragments: 2 are fetched and 10 skipped. "Skipped" covers both the local
    // auth.yml and those the bucket does not hold. auth.yml comes first because core.yml, ahead of
    // it in the table, was fetched.
    EXPECT_EQ(fragments->skipped.size(), 10U);
    EXPECT_EQ(fragments->skipped.front(), "auth.yml");
    EXPECT_EQ(testutil::read_file(deploy() / "fragments" / "auth.yml"), "  auth: local\n");
    EXPECT_EQ(testutil::read_file(deploy() / "fragments" / "wexa.yml"), "  wexa:\n    image: w\n");

    // The placeholder arrives unfilled: fetching accepts it, while saving a Compose text that
    // still holds one is refused.
    m_google.put_object(k_release, "templates/env/mail.env", "SMTP_PASSWORD={{MYSQL_PASSWORD}}\n");
    const auto env = download_env_templates();
    ASSERT_OK(env);
    EXPECT_EQ(env->fetched, (std::vector<std::string>{"mail.env"}));
    EXPECT_EQ(env->skipped.size(), 7U);
    // The file will hold passwords once it is filled in, so it is private from the start.
    EXPECT_EQ(mode_of(deploy() / "env" / "mail.env"), 0600U);

    // All present: nothing is fetched, yet the key is still required.
    const int downloads = m_google.requests(testutil::FakeEndpoint::storage_download);
    for (const auto& fragment : COMPOSE_FRAGMENTS) {
        // Empty files are enough: a fragment counts as present by its existence, not its content.
        write(deploy() / "fragments" / fragment.file, "");
    }
    const auto again = download_fragments();
    ASSERT_OK(again);
    EXPECT_TRUE(again->fetched.empty());
    EXPECT_EQ(again->skipped.size(), 12U);
    EXPECT_EQ(m_google.requests(testutil::FakeEndpoint::storage_download), downloads);
    // Removing the key while all 12 files are present shows that the credentials are checked even
    // with nothing to fetch.
    configure("H1", std::nullopt);
    const auto no_key = download_fragments();
    ASSERT_FALSE(no_key);
    EXPECT_EQ(error::user_message(no_key.error()),
              "Cannot connect to cloud storage. Check credentials.");
}

TEST_F(ComposeFilesTest, AssemblesTheFragmentsOfEnabledModulesInTableOrder) {
    // core.yml is the one fragment that must exist; other missing ones are left out without an
    // error.
    EXPECT_EQ(error::debug_string(assemble_compose({}).error()),
              R"(NotFound("core.yml fragment not found. Download fragments first."))");
    // This text and frontend.yml lack a final newline. The assembler has to add it, or the next
    // fragment would run on in the same line. It also puts in the services: line itself.
    write(deploy() / "fragments" / "core.yml", "version: \"3.8\"");
    write(deploy() / "fragments" / "frontend.yml", "  quillet:\n    image: q");
    write(deploy() / "fragments" / "auth.yml", "  auth:\n    image: a\n");
    write(deploy() / "fragments" / "pacs.yml", "  pacs:\n    image: p\n");
    ServiceModules modules;
    // Modules start enabled, so this one line keeps pacs.yml out although the file is on disk.
    modules.pacs = false;
    // wexa.yml and the others are missing: left out.
    EXPECT_EQ(assemble_compose(modules).value_or(""),
              "version: \"3.8\"\nservices:\n  auth:\n    image: a\n  quillet:\n    image: q\n");
    ServiceModules none;
    for (const auto& module : SERVICE_MODULES) {
        // A table row holds a pointer to its ServiceModules member, so the loop switches off
        // modules added to the table later as well.
        none.*(module.member) = false;
    }
    EXPECT_EQ(assemble_compose(none).value_or(""), "version: \"3.8\"\nservices:\n");
    // Neither byte can occur in UTF-8. auth is enabled in modules, so its fragment is read and the
    // whole assembly fails.
    write(deploy() / "fragments" / "auth.yml", "\xff\xfe");
    EXPECT_FALSE(assemble_compose(modules));
}

TEST_F(ComposeFilesTest, SavesACheckedTextAndKeepsThePreviousOne) {
    const std::string first = "version: \"3.8\"\nservices:\n  a:\n    image: busybox\n";
    const auto saved = save_compose_file(first);
    ASSERT_OK(saved);
    EXPECT_EQ(*saved, deploy() / "docker-compose.yml");
    EXPECT_EQ(mode_of(*saved), 0600U);
    // The first save has nothing to keep, so no backup appears until the second.
    EXPECT_FALSE(fs::exists(deploy() / "docker-compose.yml.bak"));
    // The added line is indented like image:, so it belongs to service a and the text stays valid.
    const std::string second = first + "    network_mode: none\n";
    ASSERT_OK(save_compose_file(second));
    EXPECT_EQ(testutil::read_file(*saved), second);
    EXPECT_EQ(testutil::read_file(deploy() / "docker-compose.yml.bak"), first);
    EXPECT_EQ(read_compose_file().value_or(""), second);

    // The placeholder is caught with a message of its own that says what to do. The other three
    // are left to Compose: broken YAML, an env file that does not exist and an unknown key.
    const struct {
        std::string text;
        std::string starts;
    } refused[] = {
        {first + "    environment:\n      P: {{MYSQL_PASSWORD}}\n",
         "The Compose text still holds the placeholder {{MYSQL_PASSWORD}}. Apply"},
        {"services:\n  a:\n    image: [unclosed\n", "Docker Compose rejects the file: "},
        {"services:\n  a:\n    image: busybox\n    env_file: ./env/none.env\n",
         "Docker Compose rejects the file: "},
        {"services:\n  a:\n    imagee: busybox\n", "Docker Compose rejects the file: "},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.text);
        const auto failed = save_compose_file(c.text);
        ASSERT_FALSE(failed);
        EXPECT_TRUE(
            error::user_message(failed.error()).starts_with("Validation failed: " + c.starts))
            << error::user_message(failed.error());
        // The message must not show the check's working folder, which means nothing to the user
        // and is gone by then.
        EXPECT_EQ(error::user_message(failed.error()).find(".compose-check-"), std::string::npos);
        EXPECT_EQ(testutil::read_file(*saved), second);
    }
    // The check leaves nothing behind.
    for (const auto& entry : fs::directory_iterator(deploy())) {
        EXPECT_FALSE(entry.path().filename().string().starts_with(".compose-check-"));
    }
}

// The editor saves the Compose file before the env files: an env template not saved yet does not
// block the save, and the check writes nothing beside the file. A fault of the text itself, or an
// env file no template provides, is still refused.
TEST_F(ComposeFilesTest, ChecksTheStructureWithoutTheEnvFilesOfTemplates) {
    // Compose reads .env from the project folder. The ${TAG:?...} below fails when TAG is unset or
    // empty, so the save passes only if the check sees this file.
    write(deploy() / ".env", "TAG=1.2\n");
    write(deploy() / "env" / "database.env", "DB=1\n");
    // database.env exists, while general.env and mail.env do not but are names of known templates.
    // The last one is written without "./" to show that both spellings are recognised.
    const std::string text =
        "services:\n  a:\n    image: busybox:${TAG:?set in .env}\n    env_file:\n"
        "      - ./env/database.env\n      - ./env/general.env\n      - env/mail.env\n";
    const auto saved = save_compose_file(text);
    ASSERT_OK(saved);
    EXPECT_EQ(testutil::read_file(*saved), text);
    std::vector<std::string> left;
    for (const auto& entry : fs::recursive_directory_iterator(deploy())) {
        left.push_back(fs::relative(entry.path(), deploy()).string());
    }
    // Directory iteration has no fixed order. The list shows that the two absent env files were
    // not created to satisfy the check.
    std::ranges::sort(left);
    EXPECT_EQ(left,
              (std::vector<std::string>{".env", "docker-compose.yml", "env", "env/database.env"}));

    // The first row lacks general.env too, yet the complaint must be about imagee. none.env is no
    // template's name, so its absence counts and is reported with its path in the real folder.
    // MISSING is not in .env, so the text given after :? appears.
    const struct {
        std::string text;
        std::string complaint;
    } refused[] = {
        {"services:\n  a:\n    imagee: busybox\n    env_file: ./env/general.env\n", "imagee"},
        {"services:\n  a:\n    image: busybox\n    env_file: ./env/none.env\n",
         (deploy() / "env" / "none.env").string()},
        {"services:\n  a:\n    image: busybox:${MISSING:?not set}\n", "not set"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.text);
        const auto failed = save_compose_file(c.text);
        ASSERT_FALSE(failed);
        const std::string message = error::user_message(failed.error());
        EXPECT_TRUE(message.starts_with("Validation failed: Docker Compose rejects the file: "))
            << message;
        EXPECT_NE(message.find(c.complaint), std::string::npos) << message;
        EXPECT_EQ(message.find(".compose-check-"), std::string::npos) << message;
        EXPECT_EQ(testutil::read_file(*saved), text);
    }
}

// "../" paths of the text reach the folders around the real project folder, as they will when
// the file is used: a file beside the project folder passes, a missing one is named where it
// would be.
TEST_F(ComposeFilesTest, ParentPathsAreCheckedAgainstTheRealFolders) {
    write(m_dir.path() / "common.env", "C=1\n");
    write(m_dir.path() / "shared" / "x.env", "X=1\n");
    // The third path leaves the project folder, enters it again by name and leaves it once more,
    // ending at the same common.env as the first.
    const std::string text =
        "services:\n  a:\n    image: busybox\n    env_file:\n      - ../common.env\n"
        "      - ../shared/x.env\n      - ../deploy/../common.env\n";
    ASSERT_OK(save_compose_file(text));
    const auto refused =
        save_compose_file("services:\n  a:\n    image: busybox\n    env_file: ../none.env\n");
    ASSERT_FALSE(refused);
    const std::string message = error::user_message(refused.error());
    // The path named lies beside deploy, where the file would be expected in use, not beside the
    // check's working folder.
    EXPECT_NE(message.find((m_dir.path() / "none.env").string()), std::string::npos) << message;
    EXPECT_EQ(testutil::read_file(deploy() / "docker-compose.yml"), text);
}

// The check's copy of the text (passwords and all) lives in a private folder of this account
// outside the deployment's folder, where a program killed during the check leaves nothing that
// others can read; check folders earlier versions left in the deployment's folder are removed.
TEST_F(ComposeFilesTest, TheCheckWorksOutsideTheDeploymentsFolder) {
    const fs::path stale = deploy() / ".compose-check-AbC123";
    write(stale / "docker-compose.yml", "DB_PASSWORD=left-by-a-killed-check\n");
    write(stale / "env" / "database.env", "DB=1\n");
    // The old folder holds a link back to the deployment. Removing the folder must delete the link
    // and not follow it, or the whole deployment would go; keep/data.txt is there to prove that.
    fs::create_symlink(deploy(), stale / "project");
    write(deploy() / "keep" / "data.txt", "kept");
    const fs::path bin = m_dir.path() / "bin";
    const fs::path record = m_dir.path() / "record";
    fs::create_directories(bin);
    // A docker that fails leaves the recording docker-compose below as the one that does the
    // check.
    testutil::write_script(bin / "docker", "exit 1\n");
    // While the check runs, this records its arguments one to a line, the deployment's file tree,
    // and the mode and owner of the private folder. The exit status is that of stat, so without
    // such a folder the save would be refused.
    testutil::write_script(bin / "docker-compose",
                           "printf '%s\\n' \"$@\" > '" + record.string() + "'\n" +
                               "find '" + deploy().string() + "' > '" + record.string() +
                               ".tree'\n" + "stat -c '%a %U' " +
                               fs::temp_directory_path().string() +
                               "/tavo-corlen-compose-check-* > '" + record.string() + ".mode'\n");
    {
        const testutil::ScopedEnv path("PATH", bin.string() + ":/usr/bin:/bin");
        ASSERT_OK(save_compose_file("services:\n  a:\n    image: busybox\n"));
    }
    const std::string args = testutil::read_file(record);
    const std::string temporary = fs::temp_directory_path().string() + "/";
    EXPECT_TRUE(args.starts_with("-f\n" + temporary)) << args;
    EXPECT_EQ(args.find(".compose-check-"), std::string::npos) << args;
    // The folder standing for the deployment's is the deployment's own path below the private one.
    EXPECT_NE(args.find(deploy().string() + "/docker-compose.yml\n"), std::string::npos) << args;
    const std::string tree = testutil::read_file(record.string() + ".tree");
    EXPECT_EQ(tree.find(".compose-check-"), std::string::npos) << tree;
    // One line means that exactly one check folder existed during the check, open to its owner
    // alone. The test has to run as root for this text to match.
    EXPECT_EQ(testutil::read_file(record.string() + ".mode"), "700 root\n");
    // symlink_status does not follow links, so a dangling link left under this name would be
    // noticed too.
    EXPECT_FALSE(fs::exists(fs::symlink_status(stale)));
    EXPECT_EQ(testutil::read_file(deploy() / "keep" / "data.txt"), "kept");
    // The private folder must also be gone after a successful check, as it held a copy of the
    // text.
    for (const auto& entry : fs::directory_iterator(fs::temp_directory_path())) {
        EXPECT_FALSE(entry.path().filename().string().starts_with("tavo-corlen-compose-check-"))
            << entry.path();
    }
}

// A member of a group that shares the deployment's folder swaps the env folder for a link to
// another folder (rename with RENAME_EXCHANGE) again and again while env files are saved: each
// save lands in the real folder or is refused, and nothing is written where the link points.
TEST_F(ComposeFilesTest, AnEnvFolderSwappedForALinkTakesNoWriteElsewhere) {
    const testutil::TempDir victim;
    fs::create_directories(deploy() / "env");
    // The link lies beside env, so both names are on one file system, as a rename needs.
    fs::create_symlink(victim.path(), deploy() / "env-swap");
    // Atomic because the main thread sets it while the other thread reads it.
    std::atomic<bool> stop = false;
    std::thread swapper([&] {
        const std::string a = (deploy() / "env").string();
        const std::string b = (deploy() / "env-swap").string();
        // The exchange is a single atomic step, so env exists at every moment, either as the
        // folder or as the link. A check of the path followed by a separate open could therefore
        // meet one and then the other.
        while (!stop) {
            ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
        }
    });
    int saved = 0;
    for (int i = 0; i < 3000; ++i) {
        // A refusal is a valid outcome while the link is in place, so failures are counted but not
        // reported. There must be no fatal assertion before join(): leaving with the thread still
        // running would end the program.
        saved += save_env_file("database.env", "DB_PASSWORD=secret\n").has_value() ? 1 : 0;
    }
    stop = true;
    swapper.join();
    // Without this the test would also pass if no save ever succeeded.
    EXPECT_GT(saved, 0);
    EXPECT_TRUE(fs::is_empty(victim.path()));
}

// What is fetched and assembled stays within what a Compose or env file may hold to be read back.
TEST_F(ComposeFilesTest, TemplatesAndTextsAreBounded) {
    // 1 << 20 is 1048576 bytes, the largest template accepted; the added newline makes 1048577,
    // which is one too many. The # characters make the text a YAML comment.
    const std::string mebibyte(std::size_t{1} << 20, '#');
    m_google.put_object(k_release, "templates/fragments/core.yml", mebibyte);
    m_google.put_object(k_release, "templates/fragments/auth.yml", mebibyte + "\n");
    m_google.put_object(k_release, "templates/env/mail.env", mebibyte + "\n");
    const auto fragments = download_fragments();
    ASSERT_OK(fragments);
    // An oversized template is left out while the call succeeds and fetches the others.
    EXPECT_EQ(fragments->fetched, (std::vector<std::string>{"core.yml"}));
    EXPECT_FALSE(fs::exists(deploy() / "fragments" / "auth.yml"));
    const auto env = download_env_templates();
    ASSERT_OK(env);
    EXPECT_TRUE(env->fetched.empty());
    EXPECT_FALSE(fs::exists(deploy() / "env" / "mail.env"));

    // 9 MiB is above the limit for a fetched template but below the 16 MiB for a whole text. Two
    // of them make 18 MiB, so only the sum of the fragments is too large.
    const std::string nine(std::size_t{9} << 20, '#');
    write(deploy() / "fragments" / "core.yml", nine);
    write(deploy() / "fragments" / "auth.yml", nine);
    EXPECT_EQ(error::user_message(assemble_compose({}).error()),
              "Validation failed: The assembled Compose text would be larger than 16 MiB");
    const std::string too_large = nine + nine;
    EXPECT_EQ(error::user_message(save_compose_file(too_large).error()),
              "Validation failed: The Compose text is larger than 16 MiB");
    EXPECT_EQ(error::user_message(save_env_file("mail.env", too_large).error()),
              "Validation failed: The env file is larger than 16 MiB");
    // Both sizes are refused before a file is put in place.
    EXPECT_FALSE(fs::exists(deploy() / "docker-compose.yml"));
    EXPECT_FALSE(fs::exists(deploy() / "env" / "mail.env"));
}

TEST_F(ComposeFilesTest, SavesEnvFilesPrivatelyUnderKnownNamesOnly) {
    // Names must match the table exactly: another case, a folder in front, an unknown name and an
    // empty one are all refused, and the message quotes the name as given.
    for (const std::string name :
         {"../general.env", "GENERAL.env", "env/general.env", "other.env", ""}) {
        const auto refused = save_env_file(name, "X=1\n");
        ASSERT_FALSE(refused);
        EXPECT_EQ(error::user_message(refused.error()),
                  "Validation failed: Unknown env file: '" + name +
                      "'. Valid files: general.env, database.env, database-dravi.env, "
                      "rabbitmq.env, wexa.env, mail.env, pacs.env, realtime.env");
    }
    // A refused name does not even create the env folder.
    EXPECT_FALSE(fs::exists(deploy() / "env"));
    const auto path = save_env_file("mail.env", "SMTP=1\n");
    ASSERT_OK(path);
    EXPECT_EQ(mode_of(*path), 0600U);
    ASSERT_OK(save_env_file("general.env", "G=ü\n"));
    const auto entries = read_env_files();
    ASSERT_OK(entries);
    // Of the eight known names, just the files that exist are returned, in table order:
    // general.env comes first although mail.env was saved before it. The non-ASCII letter comes
    // back unchanged.
    ASSERT_EQ(entries->size(), 2U);
    EXPECT_EQ((*entries)[0].name, "general.env");
    EXPECT_EQ((*entries)[0].content, "G=ü\n");
    EXPECT_EQ((*entries)[1].name, "mail.env");
    write(deploy() / "env" / "pacs.env", "\xff");
    // One file that is not UTF-8 fails the whole reading, so no list comes back with that file
    // silently left out.
    EXPECT_FALSE(read_env_files());
}

TEST_F(ComposeFilesTest, UploadsToTheHospitalsFolderAndNamesFailedFiles) {
    // Nothing has been saved yet, so both uploads must say what is missing and which step comes
    // first.
    EXPECT_EQ(error::user_message(upload_compose_file("H1").error()),
              "Docker compose file not found. Save locally first. not found");
    EXPECT_EQ(error::user_message(upload_env_files("H1").error()),
              "Env directory not found. Download templates first. not found");
    write(deploy() / "docker-compose.yml", "services: {}\n");
    EXPECT_EQ(upload_compose_file("H1").value_or(""),
              "gs://tavo-automated-backup/H1/config/docker-compose.yml");
    EXPECT_EQ(m_google.object(k_backup, "H1/config/docker-compose.yml")->bytes, "services: {}\n");

    fs::create_directories(deploy() / "env");
    // An env folder without files is a success with an empty report, unlike a missing folder.
    const auto empty = upload_env_files("H1");
    ASSERT_OK(empty);
    EXPECT_TRUE(empty->uploaded.empty());
    write(deploy() / "env" / "realtime.env", "R=1\n");
    write(deploy() / "env" / "general.env", "G=1\n");
    write(deploy() / "env" / "mail.env", "M=1\n");
    // A folder under the file's name fails to read even for root, whom file permissions would not
    // stop.
    fs::create_directories(deploy() / "env" / "wexa.env");  // cannot be read
    // The fault answers the next upload, which is general.env as the first in the table, although
    // realtime.env was written first. The later files still go out.
    m_google.inject(
        testutil::FakeEndpoint::storage_upload,
        testutil::InjectedFault::answer(403, testutil::google_error_body(403, "denied")));
    const auto report = upload_env_files("H1");
    ASSERT_OK(report);
    EXPECT_EQ(report->uploaded, (std::vector<std::string>{"mail.env", "realtime.env"}));
    // One failure comes from the server's 403 and one from reading the local file; both are listed
    // by name in table order, and neither ends the call.
    ASSERT_EQ(report->failed.size(), 2U);
    EXPECT_EQ(report->failed[0].first, "general.env");
    EXPECT_EQ(report->failed[1].first, "wexa.env");
    EXPECT_EQ(m_google.object(k_backup, "H1/config/env/realtime.env")->bytes, "R=1\n");
    EXPECT_FALSE(m_google.object(k_backup, "H1/config/env/general.env"));
    EXPECT_FALSE(m_google.object(k_backup, "H1/config/env/wexa.env"));
}

// A hospital code read from a hand-edited file or a cloud document never names an object outside
// the hospital's folder: the upload is refused before anything is read or sent.
TEST_F(ComposeFilesTest, UploadsNeedAHospitalCodeThatIsOneName) {
    // Both files exist, so a refusal below cannot be about a missing file.
    write(deploy() / "docker-compose.yml", "services: {}\n");
    write(deploy() / "env" / "database.env", "spring.datasource.password=secret\n");
    // These hold path separators of either kind, a bare "..", or nothing at all. "H1/../../x"
    // begins with a valid code, so looking at the start alone would not be enough.
    for (const std::string_view code :
         {"../../evil/x", "..", "H1/../../x", "H1\\x", "__H1__", ""}) {
        SCOPED_TRACE(code);
        const auto compose = upload_compose_file(code);
        ASSERT_FALSE(compose.has_value());
        // The type of the error tells a bad code apart from a file that was not found.
        EXPECT_TRUE(compose.error().is<error::InvalidConfig>());
        const auto env = upload_env_files(code);
        ASSERT_FALSE(env.has_value());
        EXPECT_TRUE(env.error().is<error::InvalidConfig>());
    }
    // The object is looked for under the resolved name and under the raw one, since a bucket takes
    // ".." as plain characters of a name.
    EXPECT_FALSE(m_google.object(k_backup, "evil/x/config/docker-compose.yml"));
    EXPECT_FALSE(m_google.object(k_backup, "../../evil/x/config/docker-compose.yml"));
    EXPECT_FALSE(m_google.object(k_backup, "../../evil/x/config/env/database.env"));
    // The same files with a proper code go through, so it was the code alone that stopped the
    // uploads above.
    EXPECT_EQ(upload_compose_file("H1").value_or(""),
              "gs://tavo-automated-backup/H1/config/docker-compose.yml");
}

}  // namespace
}  // namespace corlen::compose_template
