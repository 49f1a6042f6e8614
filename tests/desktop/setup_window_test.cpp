// The Setup screen in the real window (setup_window.test.mjs under xvfb-run) adopting a deployment
// that runs on the test engine: the built-in Compose file with stand-in images
// (support/setup_images.hpp) and env files beside it that name another server IP and another
// database password. The window walks the adoption to its end: the last three steps run for real,
// backups against the test MariaDB, HTTPS with mkcert under a private authority; the system
// service step writes its unit and group into this test's private /etc, with the `systemctl`
// stand-in (tests/support/bin) in place of a running systemd, and a stand-in for the daemon's
// health answer that the installation awaits. Afterwards the configuration, the service files,
// the certificates and the untouched deployment show what the screen did.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "config/config.hpp"
#include "config/paths.hpp"
#include "config/program_settings.hpp"
#include "config/version.hpp"
#include "infra/process.hpp"
#include "platform/linux/systemd.hpp"
#include "setup/compose.hpp"
#include "support/child.hpp"
#include "support/daemon_health.hpp"
#include "support/docker_cli.hpp"
#include "support/expected.hpp"
#include "support/mariadb_config.hpp"
#include "support/mkcert.hpp"
#include "support/nginx.hpp"
#include "support/program_stub.hpp"
#include "support/setup_images.hpp"
#include "tls/locations.hpp"
#include "window_script.hpp"

namespace corlen::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testutil::docker_cli;

void write(const fs::path& path, std::string_view text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

TEST(SetupWindow, AdoptsARunningDeploymentToTheEnd) {
    std::vector<std::string> images;
    for (const std::string_view name : setup::SETUP_IMAGES) {
        images.push_back(setup::setup_image(config::k_default_image_registry, name));
    }
    testutil::push_product_standins(images);
    testutil::tag_infrastructure_standins();
    testutil::remove_all_containers();

    // The deployment found on the machine. Its database publishes a port of its own: the test
    // MariaDB, which the configuration names, holds the configured one.
    const testutil::TempDir dir;
    const fs::path compose = dir.path() / "deploy" / "docker-compose.yml";
    config::CorlenConfig existing = testutil::mariadb_config();
    existing.hospital_code = "H1";
    existing.mysql_port = 33079;
    existing.mysql_password = "from-env-file";
    const auto broker_password = config::broker_password();
    ASSERT_OK(broker_password);
    const std::string compose_text =
        setup::render_setup_compose(existing, config::k_default_image_registry, *broker_password);
    write(compose, compose_text);
    write(compose.parent_path() / "env" / "general.env",
          "tavo.hospital.code=H1\ntavo.server.ip=192.168.50.10\n");
    write(compose.parent_path() / "env" / "database.env",
          "spring.datasource.username=root\nspring.datasource.password=from-env-file\n");
    const auto up =
        infra::run_process({.argv = {"docker-compose", "-f", compose.string(), "up", "-d"}}, 5min);
    ASSERT_OK(up);
    ASSERT_EQ(up->exit_code, 0) << up->err;
    const std::string started = docker_cli({"inspect", "-f", "{{.Id}}", "backend"});

    config::CorlenConfig config = testutil::mariadb_config();
    config.hospital_code = "H1";
    config.server_ip = "10.20.30.40";
    config.docker_compose_path = compose.string();
    config.backup_enabled = false;
    // Step 9's service counts once its daemon answers: a stand-in answers on the daemon's port.
    testutil::DaemonHealth daemon;
    daemon.reports(std::string(config::k_version));
    config.daemon = config::default_daemon_config();
    config.daemon->port = daemon.port();
    ASSERT_OK(config::write_config(config));

    const testutil::PrivateCertificateAuthority authority;
    // nginx runs, as Debian's package leaves it, for step 10 to reload.
    fs::create_directories("/etc/nginx/conf.d");
    testutil::TestNginx nginx("/etc/nginx/nginx.conf", "/etc/nginx/conf.d/*.conf");
    nginx.start();
    testutil::InProcessStub systemctl;
    systemctl.use();
    const auto ran = run_window_script("setup_window.test.mjs");
    ASSERT_OK(ran);
    EXPECT_EQ(ran->exit_code, 0) << ran->out << ran->err;

    // "Use detected" took the env file's server IP, "Keep" the stored password; step 8 switched
    // backups on.
    const auto stored = config::load_config();
    ASSERT_OK(stored);
    EXPECT_EQ(stored->server_ip, "192.168.50.10");
    EXPECT_EQ(stored->mysql_password, config.mysql_password);
    EXPECT_EQ(stored->tavo_data_path, "/tmp/corlen-setup-data");
    EXPECT_TRUE(stored->backup_enabled);
    EXPECT_TRUE(fs::is_directory(config::config_dir() / "backups"));
    // Step 9: the unit, enabled and restarted through the stand-in.
    EXPECT_TRUE(fs::exists(platform::linux::k_unit_path));
    // (The screens' status reads, "show", are left out.)
    std::vector<std::string> changes;
    std::ranges::copy_if(systemctl.calls(), std::back_inserter(changes),
                         [](const std::string& call) { return !call.starts_with("[show]"); });
    EXPECT_EQ(changes, (std::vector<std::string>{"[daemon-reload]", "[enable][tavo-corlen.service]",
                                                 "[restart][tavo-corlen.service]"}));
    // Step 10: a certificate for the adopted IP from the private authority.
    EXPECT_TRUE(fs::exists(tls::k_server_cert_path));
    EXPECT_TRUE(fs::exists(tls::k_server_key_path));
    // The adoption ran none of the first seven steps: the file and the containers are as found.
    EXPECT_EQ(testutil::read_file(compose), compose_text);
    EXPECT_EQ(docker_cli({"inspect", "-f", "{{.Id}}", "backend"}), started);

    (void)infra::run_process({.argv = {"docker-compose", "-f", compose.string(), "down", "-v"}},
                             5min);
    testutil::remove_all_containers();
    testutil::untag_infrastructure_standins();
}

}  // namespace
}  // namespace corlen::desktop
