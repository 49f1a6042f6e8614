// The certificate work with the real mkcert (its authority in a private directory, no trust store
// of the machine touched) and nginx checking what was made; stand-ins only for the failures mkcert
// cannot be made to show.
#include "tls/certificates.hpp"

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "infra/process.hpp"
#include "infra/text.hpp"
#include "support/child.hpp"
#include "support/expected.hpp"
#include "support/mkcert.hpp"
#include "support/nginx.hpp"
#include "support/scoped_env.hpp"
#include "tls/locations.hpp"

namespace corlen::tls {
namespace {

namespace fs = std::filesystem;

mode_t mode_of(const fs::path& path) {
    struct stat info {};
    ::lstat(path.c_str(), &info);
    return info.st_mode & 07777;
}

// The standard output of a program that must succeed.
std::string output_of(std::vector<std::string> argv) {
    const auto ran = infra::run_process({.argv = std::move(argv)}, std::chrono::seconds(30));
    EXPECT_TRUE(ran && ran->success()) << (ran ? ran->err : error::debug_string(ran.error()));
    return ran ? ran->out : "";
}

ServerIp ip(std::string_view text) {
    auto parsed = ServerIp::parse(text);
    EXPECT_OK(parsed);
    return *parsed;
}

class CertificatesTest : public ::testing::Test {
  protected:
    // Nothing of a generation run is left beside the installed certificate.
    [[nodiscard]] static bool no_generation_dir_left() {
        std::error_code missing;
        for (const auto& entry : fs::directory_iterator(k_cert_dir, missing)) {
            if (entry.path().filename().string().starts_with(".tavo-tls-gen-")) {
                return false;
            }
        }
        return true;
    }

    testutil::PrivateCertificateAuthority m_ca;
    testutil::TempDir m_work;
    const fs::path m_publication = m_work.path() / "docker" / "tavo-data" / "uploaded-document";
};

TEST_F(CertificatesTest, IssuesACertificateTheAuthorityVouchesFor) {
    const auto issued = issue_server_certificate(ip("10.0.0.5"), m_publication);
    ASSERT_OK(issued);
    EXPECT_EQ(issued->message,
              "TLS configured for 10.0.0.5. Root CA available for download. Restart Nginx to "
              "apply.");

    const std::string cert(k_server_cert_path);
    const std::string key(k_server_key_path);
    EXPECT_EQ(mode_of(cert), 0644U);
    EXPECT_EQ(mode_of(key), 0600U);
    EXPECT_EQ(output_of({"openssl", "verify", "-CAfile", m_ca.root_certificate().string(), cert}),
              cert + ": OK\n");
    const std::string names =
        output_of({"openssl", "x509", "-in", cert, "-noout", "-ext", "subjectAltName"});
    for (const std::string_view name :
         {"IP Address:10.0.0.5", "DNS:localhost", "IP Address:127.0.0.1"}) {
        EXPECT_NE(names.find(name), std::string::npos) << names;
    }
    EXPECT_EQ(output_of({"openssl", "x509", "-in", cert, "-noout", "-pubkey"}),
              output_of({"openssl", "pkey", "-in", key, "-pubout"}))
        << "the key belongs to the certificate";

    // The published root certificate is mkcert's, byte for byte, and the fingerprint its digest.
    const fs::path published = m_publication / "tavo-root-ca.crt";
    EXPECT_EQ(testutil::read_file(published), testutil::read_file(m_ca.root_certificate()));
    EXPECT_EQ(mode_of(published), 0644U);
    EXPECT_EQ(issued->root_ca.hex() + "  " + published.string() + "\n",
              output_of({"sha256sum", published.string()}));
    const auto later = published_root_ca_fingerprint(m_publication);
    ASSERT_OK(later);
    EXPECT_EQ(*later, issued->root_ca);

    EXPECT_TRUE(no_generation_dir_left()) << "the generated key must not stay behind";
}

TEST_F(CertificatesTest, GeneratedNginxConfigurationPassesNginxCheck) {
    ASSERT_OK(issue_server_certificate(ip("192.168.1.20"), m_publication));
    // A data directory that nginx reads only in quotes.
    const auto site_root = SiteRoot::in_data_dir("/srv/tavo data;{x}#");
    ASSERT_OK(site_root);
    const auto written = install_nginx_https_config(ip("192.168.1.20"), *site_root);
    ASSERT_OK(written);
    EXPECT_EQ(*written, fs::path(k_nginx_https_config_path));
    EXPECT_EQ(mode_of(*written), 0644U);
    EXPECT_EQ(testutil::read_file(*written), nginx_https_config(ip("192.168.1.20"), *site_root));

    const testutil::TestNginx nginx(m_work.path() / "nginx" / "nginx.conf", written->string());
    const auto checked = nginx.check();
    EXPECT_EQ(checked.status, 0) << checked.err;
}

TEST_F(CertificatesTest, Ipv6AddressFindsMkcertsFileNames) {
    const auto issued = issue_server_certificate(ip("fd00::5"), m_publication);
    ASSERT_OK(issued);
    const std::string names = output_of({"openssl", "x509", "-in", std::string(k_server_cert_path),
                                         "-noout", "-ext", "subjectAltName"});
    EXPECT_NE(names.find("IP Address:FD00:0:0:0:0:0:0:5"), std::string::npos) << names;
    EXPECT_EQ(mode_of(std::string(k_server_key_path)), 0600U);
}

// A link planted where the key goes is replaced; the file it points at is never written.
TEST_F(CertificatesTest, LinksAtTheInstalledPathsAreReplacedNotFollowed) {
    const fs::path victim = m_work.path() / "victim";
    testutil::write_script(victim, "echo untouched");
    const std::string before = testutil::read_file(victim);
    fs::create_directories(k_cert_dir);
    fs::create_symlink(victim, k_server_key_path);
    fs::create_symlink(victim, k_server_cert_path);

    ASSERT_OK(issue_server_certificate(ip("10.0.0.5"), m_publication));
    EXPECT_EQ(testutil::read_file(victim), before);
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(k_server_key_path)));
    EXPECT_EQ(mode_of(std::string(k_server_key_path)), 0600U);
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(k_server_cert_path)));
}

TEST_F(CertificatesTest, FailedInstallCarriesMkcertsErrorAndInstallsNothing) {
    // mkcert cannot write its authority's files into a read-only directory.
    const testutil::ReadOnlyDir read_only(m_ca.dir());
    const auto issued = issue_server_certificate(ip("10.0.0.5"), m_publication);
    ASSERT_FALSE(issued.has_value());
    ASSERT_TRUE(issued.error().is<error::Internal>());
    const std::string text = issued.error().get_if<error::Internal>()->message;
    EXPECT_TRUE(text.starts_with("mkcert -install failed: ")) << text;
    EXPECT_NE(text.find("read-only file system"), std::string::npos) << text;
    EXPECT_FALSE(fs::exists(k_cert_dir));
    EXPECT_FALSE(fs::exists(m_publication));
}

TEST_F(CertificatesTest, FirstCandidateThatStartsIsUsedWhateverItsStatus) {
    const fs::path failing = m_work.path() / "failing-mkcert";
    testutil::write_script(failing, "exit 3");
    const std::string missing = (m_work.path() / "missing-mkcert").string();
    const std::string failing_name = failing.string();

    const std::vector<std::string_view> second{missing, failing_name, "/usr/bin/mkcert"};
    EXPECT_EQ(find_certificate_tool(second), failing_name);
    const std::vector<std::string_view> off_path{"no-such-mkcert-on-path", "/usr/bin/mkcert"};
    EXPECT_EQ(find_certificate_tool(off_path), "/usr/bin/mkcert");
    const std::vector<std::string_view> none{"no-such-mkcert-on-path", missing};
    const auto found = find_certificate_tool(none);
    ASSERT_FALSE(found.has_value());
    ASSERT_TRUE(found.error().is<error::Internal>());
    EXPECT_EQ(found.error().get_if<error::Internal>()->message,
              "mkcert not found. Install it: sudo apt install mkcert libnss3-tools");
    // nginx, which the reload runs from PATH, is named too when it is not there.
    const testutil::ScopedEnv without_nginx("PATH", "/usr/bin:/bin");
    EXPECT_EQ(find_certificate_tool(none).error().get_if<error::Internal>()->message,
              "mkcert not found. Install it: sudo apt install mkcert libnss3-tools nginx");
}

// An offline server installs from its own repositories; other systems get the download page.
TEST(CertificateToolMissingTextTest, NamesThePackagesWhereAptIs) {
    EXPECT_EQ(package_source(), PackageSource::apt);
    EXPECT_EQ(certificate_tool_missing_text(PackageSource::apt, NginxFound::yes),
              "mkcert not found. Install it: sudo apt install mkcert libnss3-tools");
    EXPECT_EQ(certificate_tool_missing_text(PackageSource::apt, NginxFound::no),
              "mkcert not found. Install it: sudo apt install mkcert libnss3-tools nginx");
    for (const NginxFound nginx : {NginxFound::yes, NginxFound::no}) {
        EXPECT_EQ(certificate_tool_missing_text(PackageSource::download, nginx),
                  "mkcert not found. Install it: https://github.com/FiloSottile/mkcert/releases");
    }
}

// A stand-in `mkcert` first on PATH, for outcomes the real one does not produce: it records its
// arguments and working directory and runs `generate` for a certificate request.
class CertificateToolStandInTest : public CertificatesTest {
  protected:
    void use_stand_in(const std::string& generate, const std::string& caroot) {
        fs::create_directory(m_bin);
        testutil::write_script(m_bin / "mkcert",
                               "case \"$1\" in\n"
                               "  -version) echo v1.4.4 ;;\n"
                               "  -install) ;;\n"
                               "  -CAROOT) echo '" +
                                   caroot +
                                   "' ;;\n"
                                   "  *) echo \"$PWD $*\" >>'" +
                                   log().string() + "'\n" + generate +
                                   " ;;\n"
                                   "esac\n");
        m_path.emplace("PATH", m_bin.string() + ":/usr/bin:/bin");
    }
    [[nodiscard]] fs::path log() const { return m_work.path() / "calls"; }

    const fs::path m_bin = m_work.path() / "bin";
    std::optional<testutil::ScopedEnv> m_path;
};

TEST_F(CertificateToolStandInTest, MissingOrFailedGenerationIsNamed) {
    struct Case {
        std::string generate;
        std::string caroot;
        std::string text;
    };
    const std::string caroot = m_ca.dir().string();
    for (const Case& c : {
             Case{":", caroot, "Generated cert file not found"},
             // The key is never taken for the certificate, though it too ends in ".pem".
             Case{": >10.0.0.5+2-key.pem", caroot, "Generated cert file not found"},
             Case{": >10.0.0.5+2.pem", caroot, "Generated key file not found"},
             Case{"echo 'ERROR: cannot sign' >&2; exit 1", caroot,
                  "mkcert cert generation failed: ERROR: cannot sign"},
             Case{":", "", "mkcert -CAROOT failed: it printed no absolute directory"},
         }) {
        SCOPED_TRACE(c.generate);
        use_stand_in(c.generate, c.caroot);
        const auto issued = issue_server_certificate(ip("10.0.0.5"), m_publication);
        ASSERT_FALSE(issued.has_value());
        EXPECT_EQ(error::app_error_display(issued.error()), "Unexpected error: " + c.text);
        EXPECT_TRUE(no_generation_dir_left());
    }
}

TEST_F(CertificateToolStandInTest, GenerationRunsInAFreshPrivateDirectoryWithTheThreeNames) {
    use_stand_in(": >10.0.0.5+2.pem; : >10.0.0.5+2-key.pem", m_ca.dir().string());
    std::ofstream(m_ca.root_certificate()) << "root certificate";
    ASSERT_OK(issue_server_certificate(ip("10.0.0.5"), m_publication));
    ASSERT_OK(issue_server_certificate(ip("10.0.0.5"), m_publication));
    const std::string log_text = testutil::read_file(log());
    const auto calls = infra::split_lines(log_text);
    ASSERT_EQ(calls.size(), 2U);
    EXPECT_NE(calls[0], calls[1]) << "each run has a directory of its own";
    for (const std::string_view call : calls) {
        EXPECT_TRUE(call.starts_with((fs::path(k_cert_dir) / ".tavo-tls-gen-").string())) << call;
        EXPECT_TRUE(call.ends_with(" 10.0.0.5 localhost 127.0.0.1")) << call;
    }
    EXPECT_TRUE(no_generation_dir_left());
}

TEST(PublicationDirTest, IsBesideTheComposeFileOrInTavosHome) {
    struct Case {
        std::string compose;
        std::string expected;
    };
    for (const Case& c : {
             Case{"/srv/tavo/docker/docker-compose.yml",
                  "/srv/tavo/docker/tavo-data/uploaded-document"},
             Case{"", "/home/tavo/tavo-data/uploaded-document"},
             Case{"docker-compose.yml", "/home/tavo/tavo-data/uploaded-document"},
         }) {
        config::CorlenConfig config = config::default_config();
        config.docker_compose_path = c.compose;
        EXPECT_EQ(publication_dir(config), fs::path(c.expected)) << c.compose;
    }
}

// Root publishes into the administrator's folder: what it makes there is the administrator's, and
// a folder that is root's own keeps root's files.
TEST_F(CertificatesTest, PublishedFilesBelongToTheFolderTheyArePublishedInto) {
    const fs::path compose_dir = m_publication.parent_path().parent_path();
    fs::create_directories(compose_dir);
    ASSERT_EQ(::chown(compose_dir.c_str(), 1234, 5678), 0);
    const auto issued = issue_server_certificate(ip("10.0.0.5"), m_publication);
    ASSERT_OK(issued);
    ASSERT_OK(publish_client_setup_script(ip("10.0.0.5"), issued->root_ca, m_publication));
    const auto owner = [](const fs::path& path) {
        struct stat info {};
        ::lstat(path.c_str(), &info);
        return std::to_string(info.st_uid) + ":" + std::to_string(info.st_gid);
    };
    for (const fs::path& made :
         {m_publication.parent_path(), m_publication, m_publication / "tavo-root-ca.crt",
          m_publication / "tavo-secure-setup.bat"}) {
        EXPECT_EQ(owner(made), "1234:5678") << made;
    }
    EXPECT_EQ(owner(k_server_key_path), "0:0") << "the key stays root's";

    const fs::path own = m_work.path() / "root" / "tavo-data" / "uploaded-document";
    ASSERT_OK(issue_server_certificate(ip("10.0.0.5"), own));
    EXPECT_EQ(owner(own / "tavo-root-ca.crt"), "0:0");
}

TEST(PublishedFilesTest, ScriptAndDownloadAddresses) {
    testutil::TempDir dir;
    EXPECT_TRUE(published_root_ca_fingerprint(dir.path()).error().is<error::NotFound>());
    const auto root_ca = CertificateFingerprint::of_file("pem");
    const auto written = publish_client_setup_script(ip("10.0.0.5"), root_ca, dir.path());
    ASSERT_OK(written);
    EXPECT_EQ(*written, dir.path() / "tavo-secure-setup.bat");
    EXPECT_EQ(mode_of(*written), 0644U);
    EXPECT_EQ(testutil::read_file(*written), client_setup_script(ip("10.0.0.5"), root_ca));
    EXPECT_EQ(client_download_url(ip("fd00::5"), k_client_script_file_name),
              "http://[fd00::5]:81/tavo-secure-setup.bat");
}

// nginx's own line, which names the process id file no running nginx left.
TEST(ReloadNginxTest, FailsWhenNoMasterRuns) {
    fs::create_directories("/etc/nginx/conf.d");
    const testutil::TestNginx nginx("/etc/nginx/nginx.conf", "/etc/nginx/conf.d/*.conf");
    const auto reloaded = reload_nginx();
    ASSERT_FALSE(reloaded.has_value());
    const std::string display = error::app_error_display(reloaded.error());
    EXPECT_TRUE(display.starts_with("Unexpected error: nginx: [error] open() \"")) << display;
    EXPECT_TRUE(display.ends_with("nginx.pid\" failed (2: No such file or directory)")) << display;
}

}  // namespace
}  // namespace corlen::tls
