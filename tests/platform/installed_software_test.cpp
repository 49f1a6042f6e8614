// What any account learns of the prerequisites on this machine: the versions dpkg records, read
// by the real dpkg-query from a package database of the test's own (DPKG_ADMINDIR, as dpkg reads
// it), and the version commands.
#include "platform/installed_software.hpp"

#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/child.hpp"
#include "support/scoped_env.hpp"

namespace corlen::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A package database holding `records` (dpkg's status file stanzas).
class PackageDatabase {
  public:
    // dpkg keeps pending changes under updates and per-package files under info, so both folders
    // stand beside the status file, though empty. The stream is a temporary that closes at the end
    // of its statement, so the records are written out before a test starts dpkg-query.
    explicit PackageDatabase(const std::string& records) {
        fs::create_directories(m_dir.path() / "updates");
        fs::create_directories(m_dir.path() / "info");
        std::ofstream(m_dir.path() / "status") << records;
    }
    [[nodiscard]] std::string path() const { return m_dir.path().string(); }

  private:
    testutil::TempDir m_dir;
};

// The closing blank line ends the stanza, so results can be joined with + into one status file.
// Status holds three words: the wanted action, a flag and the state reached.
std::string stanza(std::string_view package, std::string_view status, std::string_view version) {
    return fmt::format(
        "Package: {}\nStatus: {}\nPriority: optional\nSection: net\n"
        "Maintainer: Tests <tests@example.invalid>\nArchitecture: all\nVersion: {}\n"
        "Description: test\n\n",
        package, status, version);
}

TEST(InstalledSoftware, DebianPackagesAsDpkgRecordsThem) {
    // The state word decides, not the presence of a version: "held" counts as installed although
    // its wanted action is hold, while "mariadb-client" (only configuration files left) and "half"
    // count as absent although both record a version.
    const PackageDatabase database(
        stanza("rabbitmq-server", "install ok installed", "3.10.8-1.1+deb12u1") +
        stanza("erlang-base", "install ok installed", "1:25.2.3+dfsg-1") +
        stanza("mariadb-client", "deinstall ok config-files", "1:10.11.6-0+deb12u1") +
        stanza("held", "hold ok installed", "2.0") +
        stanza("half", "install reinstreq half-installed", "1.0"));
    const testutil::ScopedEnv admindir("DPKG_ADMINDIR", database.path());
    EXPECT_EQ(debian_package_version("rabbitmq-server", 1min), "3.10.8-1.1+deb12u1");
    // The epoch is dropped and the Debian revision stays: "1:25.2.3+dfsg-1" gives "25.2.3+dfsg-1".
    EXPECT_EQ(debian_package_version("erlang-base", 1min), "25.2.3+dfsg-1");
    EXPECT_EQ(debian_package_version("held", 1min), "2.0");
    // "-a" has the form of an option; it must be answered as a package nobody has.
    for (const auto* absent : {"mariadb-client", "half", "no-such-package", "-a"}) {
        EXPECT_EQ(debian_package_version(absent, 1min), std::nullopt) << absent;
    }

    // On Debian the broker is the package's: no rabbitmqctl is asked, whatever PATH holds.
    EXPECT_EQ(installed_version_text(HostSoftware::rabbitmq, 1min), "3.10.8-1.1+deb12u1");
    // DPKG_ADMINDIR still names the database here, so the lost answer comes from PATH alone.
    const testutil::ScopedEnv no_path("PATH", "/nonexistent");
    EXPECT_EQ(installed_version_text(HostSoftware::rabbitmq, 1min), std::nullopt)
        << "dpkg-query itself is found on PATH";
}

TEST(InstalledSoftware, ProgramsAnswerTheirOwnVersionCommands) {
    const testutil::TempDir bin;
    // Writing a name again replaces the earlier script. The interpreter is given by its full path
    // and echo is built into the shell, so the scripts run even with PATH reduced to this folder.
    const auto script = [&bin](const std::string& name, const std::string& body) {
        std::ofstream(bin.path() / name) << "#!/bin/sh\n" << body << "\n";
        fs::permissions(bin.path() / name, fs::perms::owner_all);
    };
    script("mysql", "echo 'mysql  Ver 15.1 Distrib 10.11.6-MariaDB, for debian-linux-gnu'");
    script("erl", "echo '\"25\"'");
    const testutil::ScopedEnv path("PATH", bin.path().string());
    EXPECT_EQ(installed_version_text(HostSoftware::mysql_client, 1min),
              "mysql  Ver 15.1 Distrib 10.11.6-MariaDB, for debian-linux-gnu\n");
    // The output comes back raw, with its quotes and final newline, whereas the broker's version
    // read from dpkg has no newline.
    EXPECT_EQ(installed_version_text(HostSoftware::erlang, 1min), "\"25\"\n");
    script("erl", "exit 1");
    EXPECT_EQ(installed_version_text(HostSoftware::erlang, 1min), std::nullopt);
}

}  // namespace
}  // namespace corlen::platform
