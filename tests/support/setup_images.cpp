#include "support/setup_images.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "infra/process.hpp"
#include "infra/text.hpp"
#include "support/child.hpp"
#include "support/docker_cli.hpp"

namespace corlen::testutil {
namespace {

namespace fs = std::filesystem;

// Runs what it is given, else stays up until stopped; ends at once on SIGTERM.
constexpr std::string_view k_entry =
    "case \"$1\" in ''|-*) trap 'exit 0' TERM; while :; do sleep 1; done ;; esac\nexec \"$@\"\n";
// Records its arguments, and the password it reads when `add_user` is given none.
constexpr std::string_view k_rabbitmqctl =
    "#!/bin/sh\necho \"argv: $*\" >>/rabbitmqctl.log\n"
    "if [ \"$1\" = add_user ] && [ $# -eq 2 ]; then read -r pw; echo \"stdin: $pw\" "
    ">>/rabbitmqctl.log; fi\n";

constexpr std::string_view k_standin = "tavo-test/standin:1";
constexpr std::string_view k_broker = "tavo-test/broker:1";

// An image from the busybox base with the tree `root` copied over it and `entry` as its entry
// point.
void build_image_from(std::string_view tag, const fs::path& root, std::string_view entry) {
    // The tree's top stands for the image's "/", whose mode it would take.
    fs::permissions(root, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    docker_cli({"rm", "-f", "setup-image-base"});
    docker_cli({"create", "--name", "setup-image-base", "tavo-test/busybox:1"});
    docker_cli({"cp", (root / ".").string(), "setup-image-base:/"});
    docker_cli({"commit", "--change", fmt::format(R"(ENTRYPOINT ["/bin/sh", "{}"])", entry),
                "--change", "CMD []", "setup-image-base", std::string(tag)});
    docker_cli({"rm", "-f", "setup-image-base"});
}

void add_file(const fs::path& root, const std::string& path, std::string_view text) {
    const fs::path local = root / fs::path(path).relative_path();
    fs::create_directories(local.parent_path());
    std::ofstream(local, std::ios::binary) << text;
    fs::permissions(local, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
}

// An image from the busybox base with `files` added and the stand-in entry point.
void build_image(std::string_view tag,
                 const std::vector<std::pair<std::string, std::string>>& files) {
    const TempDir dir;
    for (const auto& [path, text] : files) {
        add_file(dir.path(), path, text);
    }
    build_image_from(tag, dir.path(), "/entry");
}

// Copies the machine's `file` to the same place below `root`, links followed.
void copy_in(const fs::path& root, const fs::path& file) {
    const fs::path target = root / file.relative_path();
    fs::create_directories(target.parent_path());
    fs::copy(file, target, fs::copy_options::overwrite_existing | fs::copy_options::recursive);
}

// The shared objects `program` loads, the dynamic loader included, as `ldd` names them.
std::vector<fs::path> loaded_objects(const fs::path& program) {
    const auto listed =
        infra::run_process({.argv = {"ldd", program.string()}}, std::chrono::minutes(1));
    if (!listed || !listed->success()) {
        throw std::runtime_error("ldd " + program.string() + " failed");
    }
    std::vector<fs::path> objects;
    for (const std::string_view line : infra::split_lines(listed->out)) {
        const auto arrow = line.find("=> ");
        const std::string_view rest =
            infra::trim(arrow == std::string_view::npos ? line : line.substr(arrow + 3));
        if (rest.starts_with('/')) {
            objects.emplace_back(std::string(rest.substr(0, rest.find(' '))));
        }
    }
    return objects;
}

void build_standins() {
    build_image(k_standin, {{"/entry", std::string(k_entry)}});
    build_image(k_broker, {{"/entry", std::string(k_entry)},
                           {"/bin/rabbitmqctl", std::string(k_rabbitmqctl)}});
}

}  // namespace

void push_product_standins(const std::vector<std::string>& product_images) {
    build_standins();
    for (const std::string& image : product_images) {
        docker_cli({"tag", std::string(k_standin), image});
        docker_cli({"push", image});
        docker_cli({"rmi", image});
    }
}

void tag_infrastructure_standins() {
    docker_cli({"tag", std::string(k_standin), "mysql:8.0"});
    docker_cli({"tag", std::string(k_broker), "rabbitmq:3.12-management"});
}

void tag_serving_database_standin() {
    constexpr std::string_view k_server = "/usr/sbin/mariadbd";
    const TempDir dir;
    copy_in(dir.path(), k_server);
    for (const fs::path& object : loaded_objects(k_server)) {
        copy_in(dir.path(), object);
    }
    copy_in(dir.path(), "/usr/share/mysql/english");
    copy_in(dir.path(), "/usr/share/mysql/charsets");
    fs::create_directories(dir.path() / "var/lib/mysql");
    add_file(dir.path(), "/etc/passwd", "root:x:0:0:root:/root:/bin/sh\n");
    add_file(dir.path(), "/entry-mariadb",
             "busybox mkdir -p /run/mysqld /tmp\n"
             "exec /usr/sbin/mariadbd --no-defaults --user=root --datadir=/var/lib/mysql "
             "--skip-grant-tables --bind-address=0.0.0.0 --port=3306 "
             "--socket=/run/mysqld/mysqld.sock --pid-file=/run/mysqld/mysqld.pid "
             "--innodb-buffer-pool-size=16M --lc-messages-dir=/usr/share/mysql \"$@\"\n");
    build_image_from("tavo-test/database:1", dir.path(), "/entry-mariadb");
    docker_cli({"tag", "tavo-test/database:1", "mysql:8.0"});
}

void untag_infrastructure_standins() {
    docker_cli({"tag", "tavo-test/busybox:1", "mysql:8.0"});
}

}  // namespace corlen::testutil
