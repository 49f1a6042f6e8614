#include "support/setup_images.hpp"

#include <filesystem>
#include <fstream>
#include <string_view>
#include <utility>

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

// An image from the busybox base with `files` added and the stand-in entry point.
void build_image(std::string_view tag,
                 const std::vector<std::pair<std::string, std::string>>& files) {
    const TempDir dir;
    docker_cli({"rm", "-f", "setup-image-base"});
    docker_cli({"create", "--name", "setup-image-base", "tavo-test/busybox:1"});
    for (const auto& [path, text] : files) {
        const fs::path local = dir.path() / fs::path(path).filename();
        std::ofstream(local, std::ios::binary) << text;
        fs::permissions(local, fs::perms::owner_all | fs::perms::group_read |
                                   fs::perms::group_exec | fs::perms::others_read |
                                   fs::perms::others_exec);
        docker_cli({"cp", local.string(), "setup-image-base:" + path});
    }
    docker_cli({"commit", "--change", R"(ENTRYPOINT ["/bin/sh", "/entry"])", "--change",
                "CMD []", "setup-image-base", std::string(tag)});
    docker_cli({"rm", "-f", "setup-image-base"});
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

void untag_infrastructure_standins() {
    docker_cli({"tag", "tavo-test/busybox:1", "mysql:8.0"});
}

}  // namespace corlen::testutil
