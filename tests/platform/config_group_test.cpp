// The configuration directory shared by the daemon (root) and the desktop (a person's account)
// through the group tavo-corlen, with two real accounts made by the test (the test's /etc is a
// private overlay): alice, who installed the service through sudo, and bob, who did not. Each
// account's part runs in a child process that has taken that account's identity.
#include "platform/linux/config_group.hpp"

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "config/config.hpp"
#include "config/paths.hpp"
#include "infra/file_lock.hpp"
#include "infra/files.hpp"
#include "infra/process.hpp"
#include "platform/config_access.hpp"
#include "support/child.hpp"
#include "support/scoped_env.hpp"

namespace corlen::platform::linux {
namespace {

namespace fs = std::filesystem;

void run_checked(std::vector<std::string> argv) {
    const auto ran = infra::run_process({.argv = std::move(argv)}, std::chrono::minutes(1));
    ASSERT_TRUE(ran.has_value());
    ASSERT_EQ(ran->exit_code, 0) << ran->err;
}

// The groups a child taking an account's identity holds.
enum class Login {
    now,             // as the system lists them now
    before_sharing,  // its own group alone: a login that began before it joined tavo-corlen
};

// Takes `account`'s identity in this (child) process; false when it cannot.
bool become(const std::string& account, Login login) {
    const passwd* entry = ::getpwnam(account.c_str());
    if (entry == nullptr) {
        return false;
    }
    const bool grouped = login == Login::now ? ::initgroups(account.c_str(), entry->pw_gid) == 0
                                             : ::setgroups(0, nullptr) == 0;
    return grouped && ::setgid(entry->pw_gid) == 0 && ::setuid(entry->pw_uid) == 0;
}

// Runs `body` in a child process as `account` (its umask 022): the child's exit status is the
// number of the first check that failed, 0 when all held.
int as_account(const std::string& account, const std::function<int()>& body,
               Login login = Login::now) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (!become(account, login)) {
            ::_exit(100);
        }
        ::umask(022);
        ::_exit(body());
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 200;
}

struct Entry {
    std::string group;
    mode_t mode = 0;
};

Entry entry_of(const fs::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
        return {};
    }
    const group* owner = ::getgrgid(info.st_gid);
    return {owner != nullptr ? owner->gr_name : std::to_string(info.st_gid), info.st_mode & 07777};
}

class ConfigGroupTest : public testing::Test {
  protected:
    void SetUp() override {
        for (const char* account : {"alice", "bob"}) {
            run_checked({"useradd", "--no-log-init", account});
        }
        fs::remove_all(config::config_dir());
    }

    const fs::path m_dir = config::config_dir();
};

TEST_F(ConfigGroupTest, InstallingAccountSharesTheFilesWithTheDaemon) {
    testutil::ScopedEnv sudo_user("SUDO_USER", "alice");
    ASSERT_EQ(installing_account(), "alice");
    ASSERT_EQ(share_config_dir(installing_account()), AccountAccess::now);
    const Entry dir = entry_of(m_dir);
    EXPECT_EQ(dir.group, "tavo-corlen");
    EXPECT_EQ(dir.mode, 02770u);

    // The daemon writes the configuration, which holds the database password.
    config::CorlenConfig settings = config::default_config();
    settings.mysql_password = "s3cret\"pw";
    ASSERT_TRUE(config::write_config(settings).has_value());
    EXPECT_EQ(entry_of(m_dir / "corlen.toml").mode, 0640u);
    EXPECT_EQ(entry_of(m_dir / "corlen.toml").group, "tavo-corlen");
    EXPECT_EQ(entry_of(m_dir / "corlen.toml.lock").mode, 0660u);

    // The desktop, as alice, reads it, changes it under the lock, and keeps a history file and a
    // folder of its own there.
    EXPECT_EQ(
        as_account("alice",
                   [] {
                       auto loaded = config::load_config();
                       if (!loaded || loaded->mysql_password != "s3cret\"pw") {
                           return 1;
                       }
                       loaded->hospital_code = "H-042";
                       if (!config::write_config(*loaded)) {
                           return 2;
                       }
                       if (!infra::write_file_atomic(config::config_dir() / "backups.toml", "")) {
                           return 3;
                       }
                       if (!infra::make_directories(config::config_dir() / "downloads/x")) {
                           return 4;
                       }
                       return 0;
                   }),
        0);
    const auto reread = config::load_config();
    ASSERT_TRUE(reread.has_value());
    EXPECT_EQ(reread->hospital_code, "H-042");
    EXPECT_EQ(entry_of(m_dir / "corlen.toml").mode, 0640u);
    EXPECT_EQ(entry_of(m_dir / "backups.toml").mode, 0660u);
    EXPECT_EQ(entry_of(m_dir / "downloads").mode, 02770u);
    EXPECT_EQ(entry_of(m_dir / "downloads/x").group, "tavo-corlen");

    // The daemon can still write what alice made.
    ASSERT_TRUE(config::write_config(settings).has_value());

    // bob is in no group of the directory: neither the password nor the lock is his to touch.
    EXPECT_EQ(as_account(
                  "bob",
                  [] {
                      if (config::load_config()) {
                          return 1;
                      }
                      std::ifstream key(config::config_dir() / "corlen.toml");
                      if (key.good()) {
                          return 2;
                      }
                      if (infra::FileLock::try_acquire(config::config_dir() / "corlen.toml.lock")) {
                          return 3;
                      }
                      return 0;
                  }),
              0);
}

TEST_F(ConfigGroupTest, FilesFromBeforeTheSharingJoinTheGroup) {
    fs::create_directories(m_dir / "backups");
    std::ofstream(m_dir / "corlen.toml") << "hospital_code = \"H\"\n";
    ::chmod((m_dir / "corlen.toml").c_str(), 0600);
    std::ofstream(m_dir / "daemon.log") << "line\n";
    ::chmod((m_dir / "daemon.log").c_str(), 0644);
    fs::create_symlink("/etc/passwd", m_dir / "link");

    ASSERT_TRUE(share_config_dir(std::nullopt).has_value());
    EXPECT_EQ(entry_of(m_dir / "corlen.toml").mode, 0640u);
    EXPECT_EQ(entry_of(m_dir / "corlen.toml").group, "tavo-corlen");
    EXPECT_EQ(entry_of(m_dir / "daemon.log").mode, 0640u);
    EXPECT_EQ(entry_of(m_dir / "backups").mode, 02770u);
    // A link is not followed: what it points at keeps its owner and mode.
    EXPECT_EQ(entry_of("/etc/passwd").group, "root");
    EXPECT_EQ(entry_of("/etc/passwd").mode, 0644u);

    // A second run changes nothing and makes no second group.
    ASSERT_TRUE(share_config_dir(std::nullopt).has_value());
    EXPECT_EQ(entry_of(m_dir / "corlen.toml").mode, 0640u);
}

// The secret files and the daemon's logs are root's and the group's to read only, whoever made
// them and with whatever mode (a configuration root wrote by hand 0644, a key file a member saved);
// other files stay the group's to write.
TEST_F(ConfigGroupTest, SecretsAndLogsAreRootsToWriteWhateverMadeThem) {
    const struct {
        const char* name;
        mode_t before;
        mode_t after;
        bool roots;
    } cases[] = {
        {"corlen.toml", 0644, 0640, true},       {"gcs-credentials.json", 0666, 0640, true},
        {"broker-password", 0660, 0640, true},   {"daemon.log", 0664, 0640, true},
        {"daemon.log.2", 0660, 0640, true},      {"backups.toml", 0644, 0660, false},
        {"daemon.log.old", 0644, 0660, false},   {"corlen.toml.lock", 0600, 0660, false},
    };
    const passwd* alice = ::getpwnam("alice");
    ASSERT_NE(alice, nullptr);
    const uid_t k_member = alice->pw_uid;
    fs::create_directories(m_dir);
    for (const auto& c : cases) {
        std::ofstream(m_dir / c.name) << "x\n";
        ASSERT_EQ(::chown((m_dir / c.name).c_str(), k_member, 0), 0);
        ASSERT_EQ(::chmod((m_dir / c.name).c_str(), c.before), 0);
    }
    ASSERT_TRUE(share_config_dir(std::nullopt).has_value());
    for (const auto& c : cases) {
        struct stat info {};
        ASSERT_EQ(::stat((m_dir / c.name).c_str(), &info), 0) << c.name;
        EXPECT_EQ(info.st_mode & 07777, c.after) << c.name;
        EXPECT_EQ(info.st_uid, c.roots ? 0 : k_member) << c.name;
        EXPECT_EQ(entry_of(m_dir / c.name).group, "tavo-corlen") << c.name;
    }
}

// A member of the group swaps entries of the directory for links (rename with RENAME_EXCHANGE)
// again and again while it is shared anew (a reinstallation): what the links point at keeps its
// group and mode.
TEST_F(ConfigGroupTest, AnEntrySwappedForALinkMeanwhileLeavesItsTargetAlone) {
    ASSERT_TRUE(share_config_dir(std::nullopt).has_value());
    const testutil::TempDir outside;
    const fs::path secret = outside.path() / "secret";
    std::ofstream(secret) << "secret";
    ::chmod(secret.c_str(), 0600);
    fs::create_directories(outside.path() / "folder");
    std::ofstream(outside.path() / "folder" / "inner") << "inner";
    ::chmod((outside.path() / "folder" / "inner").c_str(), 0600);
    std::ofstream(m_dir / "state.toml") << "x = 1\n";
    fs::create_symlink(secret, m_dir / "state-swap");
    fs::create_directories(m_dir / "sub");
    std::ofstream(m_dir / "sub" / "file") << "file";
    fs::create_symlink(outside.path() / "folder", m_dir / "sub-swap");
    std::atomic<bool> stop = false;
    std::thread swapper([&] {
        const auto swap = [](const fs::path& a, const fs::path& b) {
            ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
        };
        while (!stop) {
            swap(m_dir / "state.toml", m_dir / "state-swap");
            swap(m_dir / "sub", m_dir / "sub-swap");
        }
    });
    for (int i = 0; i < 1000; ++i) {
        (void)share_config_dir(std::nullopt);
    }
    stop = true;
    swapper.join();
    for (const auto& [path, mode] :
         {std::pair{secret, 0600U}, std::pair{outside.path() / "folder" / "inner", 0600U}}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(entry_of(path).group, "root");
        EXPECT_EQ(entry_of(path).mode, mode);
    }
    EXPECT_EQ(entry_of(outside.path() / "folder").group, "root");
}

// The account that asked for root's rights need not log in again: the directory and what is made
// there carry entries of its own, so a login from before it joined the group works at once, and
// a lock file root made before the sharing opens for it too. Through pkexec the account is the
// one polkit names.
TEST_F(ConfigGroupTest, TheAccountUsesTheDirectoryInTheLoginItHas) {
    fs::create_directories(m_dir);
    std::ofstream(m_dir / "corlen.toml") << "hospital_code = \"H\"\n";
    ::chmod((m_dir / "corlen.toml").c_str(), 0600);
    std::ofstream(m_dir / "corlen.toml.lock") << "";
    ::chmod((m_dir / "corlen.toml.lock").c_str(), 0600);
    const testutil::ScopedEnv sudo_user("SUDO_USER", std::nullopt);
    const testutil::ScopedEnv pkexec_uid("PKEXEC_UID", std::to_string(::getpwnam("alice")->pw_uid));
    ASSERT_EQ(installing_account(), "alice");
    ASSERT_EQ(share_config_dir(installing_account()), AccountAccess::now);
    EXPECT_EQ(entry_of(m_dir / "corlen.toml.lock").mode, 0660u);
    EXPECT_EQ(entry_of(m_dir / "corlen.toml").mode, 0640u);

    const auto alice_works = [] {
        auto loaded = config::load_config();
        if (!loaded || loaded->hospital_code != "H") {
            return 1;
        }
        loaded->server_ip = "10.1.2.3";
        if (!config::write_config(*loaded)) {
            return 2;
        }
        if (!infra::make_directories(config::config_dir() / "backups")) {
            return 3;
        }
        if (!infra::write_file_atomic(config::config_dir() / "backups" / "x.toml", "")) {
            return 4;
        }
        return 0;
    };
    EXPECT_EQ(as_account("alice", alice_works, Login::before_sharing), 0);
    // What alice made stays the daemon's and the group's too; bob still gets nothing.
    const auto reread = config::load_config();
    ASSERT_TRUE(reread.has_value());
    EXPECT_EQ(reread->server_ip, "10.1.2.3");
    EXPECT_EQ(entry_of(m_dir / "backups").group, "tavo-corlen");
    EXPECT_EQ(as_account(
                  "bob", [] { return config::load_config() ? 1 : 0; }, Login::before_sharing),
              0);

    // A second run changes nothing for her.
    ASSERT_EQ(share_config_dir("alice"), AccountAccess::now);
    EXPECT_EQ(as_account("alice", alice_works, Login::before_sharing), 0);
}

// A secret file made after the sharing takes the directory's default list, whose group entry is
// rwx. Sharing again (the window runs it before its first save) keeps the file read-only for
// the group: neither alice, through her own entry, nor bob, a plain member who joined later,
// may write it, however often it runs; both still read it.
TEST_F(ConfigGroupTest, SecretFilesStayReadOnlyForTheGroupWhenSharedAgain) {
    ASSERT_EQ(share_config_dir("alice"), AccountAccess::now);
    config::CorlenConfig settings = config::default_config();
    settings.mysql_password = "pw";
    ASSERT_TRUE(config::write_config(settings).has_value());
    std::ofstream(m_dir / "broker-password") << "secret\n";
    ::chmod((m_dir / "broker-password").c_str(), 0640);
    run_checked({"usermod", "--append", "--groups", "tavo-corlen", "--", "bob"});
    for (int run = 0; run < 2; ++run) {
        ASSERT_EQ(share_config_dir("alice"), AccountAccess::now);
    }
    for (const char* account : {"alice", "bob"}) {
        for (const char* name : {"corlen.toml", "broker-password"}) {
            SCOPED_TRACE(std::string(account) + " " + name);
            EXPECT_EQ(entry_of(m_dir / name).mode, 0640u);
            const std::string path = (m_dir / name).string();
            EXPECT_EQ(as_account(account,
                                 [&path] {
                                     const int read = ::open(path.c_str(), O_RDONLY);
                                     if (read < 0) {
                                         return 1;
                                     }
                                     ::close(read);
                                     const int write = ::open(path.c_str(), O_WRONLY);
                                     return write < 0 && errno == EACCES ? 0 : 2;
                                 }),
                      0);
        }
    }
    // What is shared for writing stays so: the lock and a history file.
    ASSERT_TRUE(infra::write_file_atomic(m_dir / "backups.toml", "").has_value());
    ASSERT_EQ(share_config_dir("alice"), AccountAccess::now);
    EXPECT_EQ(as_account("bob",
                         [dir = m_dir] {
                             const int write = ::open((dir / "backups.toml").c_str(), O_WRONLY);
                             return write < 0 ? 1 : 0;
                         }),
              0);
}

// The window's part, in alice's account: nothing to do once the directory is hers to write;
// before that, without root's rights one sentence says what to run, never "Permission denied";
// a root part that fails is named. The stand-in sudo grants, as a sudoers rule without password
// would, but runs the program as alice.
TEST_F(ConfigGroupTest, TheWindowPreparesTheDirectoryOrSaysWhatToRun) {
    const testutil::TempDir work;
    const fs::path bin = work.path() / "bin";
    fs::create_directories(bin);
    fs::permissions(work.path(), fs::perms::all);
    const auto prepared_as_alice = [](const std::string& path) {
        return testutil::run_bounded([path] {
            if (!become("alice", Login::before_sharing)) {
                return std::string("<cannot become alice>");
            }
            ::setenv("PATH", path.c_str(), 1);
            const auto prepared = platform::prepare_config_dir("/bin/false");
            if (!prepared) {
                return "error: " + prepared.error();
            }
            return prepared->value_or("<nothing to do>");
        });
    };
    const std::string refused =
        "error: This account (alice) cannot write the configuration folder "
        "/usr/local/etc/tavo-corlen and cannot get administrator rights: an administrator "
        "prepares the folder (sudo /bin/false service share-config) and adds this account to the "
        "group tavo-corlen (sudo usermod -aG tavo-corlen alice), then this account logs in again.";
    EXPECT_EQ(prepared_as_alice("/nonexistent"), refused);

    const testutil::ScopedEnv stub_log("STUB_LOG", (work.path() / "calls.log").string());
    const testutil::ScopedEnv stub_answers("STUB_ANSWERS", (work.path() / "answers").string());
    fs::create_directories(work.path() / "answers");
    fs::copy_file(CORLEN_SOURCE_DIR "/tests/support/privilege-stub", bin / "pkexec");
    std::ofstream(work.path() / "answers" / "pkexec.status") << "126";
    EXPECT_EQ(prepared_as_alice(bin.string() + ":/usr/bin:/bin"), refused);

    fs::remove(bin / "pkexec");
    fs::copy_file(CORLEN_SOURCE_DIR "/tests/support/privilege-stub", bin / "sudo");
    EXPECT_EQ(prepared_as_alice(bin.string() + ":/usr/bin:/bin"),
              "error: Could not prepare the configuration folder /usr/local/etc/tavo-corlen: "
              "exited with status 1");
    EXPECT_NE(testutil::read_file(work.path() / "calls.log")
                  .find("[sudo][-n][--][/usr/bin/env][NO_COLOR=1][/bin/false][service]"
                        "[share-config]"),
              std::string::npos);
    EXPECT_FALSE(fs::exists(m_dir));

    ASSERT_EQ(share_config_dir("alice"), AccountAccess::now);
    EXPECT_EQ(prepared_as_alice("/nonexistent"), "<nothing to do>");
}

// An account outside the group is told what works for it, which follows the folder and the
// group: the mend it names, and the new login it needs, do make the configuration readable.
TEST_F(ConfigGroupTest, AnAccountWithoutAccessIsToldWhatWorks) {
    ASSERT_EQ(share_config_dir("bob"), AccountAccess::now);
    ASSERT_TRUE(config::write_config(config::default_config()).has_value());
    const auto as_alice = [](Login login) {
        return testutil::run_bounded([login] {
            if (!become("alice", login)) {
                return std::string("<cannot become alice>");
            }
            const auto loaded = config::load_config();
            if (loaded) {
                return std::string("<read>");
            }
            const auto lock =
                infra::FileLock::acquire_for_run(config::config_dir() / "setup.lock", "busy");
            return platform::unreadable_config_text(loaded.error()).value_or("<no text>") + "\n" +
                   (lock ? std::string("<locked>")
                         : platform::config_folder_refused_text(lock.error()).value_or("<none>"));
        });
    };
    const std::string join =
        ": an administrator adds this account to the group tavo-corlen (sudo usermod -aG "
        "tavo-corlen alice), then this account logs in again.";
    EXPECT_EQ(as_alice(Login::now),
              "This account (alice) cannot read the configuration file "
              "/usr/local/etc/tavo-corlen/corlen.toml" +
                  join +
                  "\nThis account (alice) cannot write the configuration folder "
                  "/usr/local/etc/tavo-corlen" +
                  join);

    run_checked({"usermod", "-a", "-G", "tavo-corlen", "alice"});
    const std::string relog =
        ": this account joined the group tavo-corlen after its login began: log out and in again.";
    EXPECT_EQ(as_alice(Login::before_sharing),
              "This account (alice) cannot read the configuration file "
              "/usr/local/etc/tavo-corlen/corlen.toml" +
                  relog +
                  "\nThis account (alice) cannot write the configuration folder "
                  "/usr/local/etc/tavo-corlen" +
                  relog);
    EXPECT_EQ(as_alice(Login::now), "<read>");
}

TEST_F(ConfigGroupTest, OnlyARealAccountOtherThanRootIsAdded) {
    for (const auto& [value, expected] :
         std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>>{
             {std::nullopt, std::nullopt},
             {"", std::nullopt},
             {"root", std::nullopt},
             {"nobody-here", std::nullopt},
             {"bob", "bob"},
         }) {
        testutil::ScopedEnv sudo_user("SUDO_USER", value);
        EXPECT_EQ(installing_account(), expected) << value.value_or("(unset)");
    }
    // Through pkexec: the account of the uid polkit hands on.
    const testutil::ScopedEnv no_sudo("SUDO_USER", std::nullopt);
    for (const auto& [value, expected] :
         std::vector<std::pair<std::string, std::optional<std::string>>>{
             {"0", std::nullopt},
             {"x1", std::nullopt},
             {"4000000000", std::nullopt},
             {std::to_string(::getpwnam("bob")->pw_uid), "bob"},
         }) {
        const testutil::ScopedEnv pkexec_uid("PKEXEC_UID", value);
        EXPECT_EQ(installing_account(), expected) << value;
    }
    EXPECT_EQ(share_config_dir("nobody-here"),
              std::unexpected(std::string(
                  "Failed to add nobody-here to group tavo-corlen: usermod: user 'nobody-here' "
                  "does not exist")));
}

}  // namespace
}  // namespace corlen::platform::linux
