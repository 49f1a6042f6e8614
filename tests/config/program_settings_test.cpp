// The broker password's file in the configuration directory, which members of its group may
// write: what they plant there is neither written through, nor read through, nor waited on.
#include "config/program_settings.hpp"

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "config/paths.hpp"
#include "error/error.hpp"
#include "support/child.hpp"

namespace corlen::config {
namespace {

namespace fs = std::filesystem;

class BrokerPasswordTest : public testing::Test {
  protected:
    void SetUp() override {
        fs::remove_all(config_dir());
        fs::create_directories(config_dir());
    }
};

// A FIFO at any name the creation might use would hold root's set-up for ever; a link at the
// password's own name is refused, not read through.
TEST_F(BrokerPasswordTest, PlantedFifosAndLinksNeitherHangNorRedirect) {
    const std::string made = testutil::run_bounded(
        [] {
            for (const std::string& name :
                 {std::string("broker-password.tmp"),
                  "broker-password." + std::to_string(::getpid()) + ".tmp",
                  std::string(".broker-password.tmp-")}) {
                if (::mkfifo((config_dir() / name).c_str(), 0666) != 0) {
                    return "cannot make a FIFO " + name;
                }
            }
            const auto password = broker_password();
            return password ? *password : "error: " + error::user_message(password.error());
        },
        std::chrono::seconds(10));
    ASSERT_EQ(made.size(), 32U) << made;
    EXPECT_EQ(fs::status(broker_password_path()).type(), fs::file_type::regular);

    const testutil::TempDir outside;
    std::ofstream(outside.path() / "elsewhere") << "Abc123\n";
    fs::remove(broker_password_path());
    fs::create_symlink(outside.path() / "elsewhere", broker_password_path());
    const auto through_link = broker_password();
    ASSERT_FALSE(through_link.has_value());
    EXPECT_EQ(error::user_message(through_link.error()),
              "File operation failed: /usr/local/etc/tavo-corlen/broker-password is a link where "
              "the program keeps a file: it is not followed");
}

}  // namespace
}  // namespace corlen::config
