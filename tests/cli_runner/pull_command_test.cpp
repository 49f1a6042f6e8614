// The `pull` subcommand of the built program against the document database of the fake Google
// server.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/child.hpp"
#include "support/firestore_setup.hpp"

namespace corlen::cli_runner {
namespace {

using testutil::ProgramResult;

class PullCommandTest : public ::testing::Test {
  protected:
    ProgramResult tavo_pull() {
        return testutil::run_program(
            {"pull"},
            {{"NO_COLOR", "1"}, {"FIRESTORE_EMULATOR_HOST", m_setup.google().emulator_host()}});
    }

    testutil::FirestoreSetup m_setup{"H1"};
};

TEST_F(PullCommandTest, ShowsTheHospitalInformation) {
    m_setup.google().put_document("hospital/H1", {{"name", {{"stringValue", "Clinic Zürich"}}},
                                                  {"city", {{"stringValue", "Zürich"}}},
                                                  {"shortName", {{"integerValue", "7"}}}});
    const ProgramResult result = tavo_pull();
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out,
              "\n  Pulling settings for H1 ...\n"
              "\nHOSPITAL INFO\n\n"
              "┌────────────┬───────────────┐\n"
              "│ Field      ┆ Value         │\n"
              "╞════════════╪═══════════════╡\n"
              "│ Name       ┆ Clinic Zürich │\n"
              "│ Short Name ┆ —             │\n"
              "│ City       ┆ Zürich        │\n"
              "│ Email      ┆ —             │\n"
              "└────────────┴───────────────┘\n\n");
}

TEST_F(PullCommandTest, FailuresShowTheUserFacingText) {
    // No hospital document: the read fails.
    ProgramResult result = tavo_pull();
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "\n  Pulling settings for H1 ...\n");
    EXPECT_EQ(result.err, "Error: Failed to read data from cloud. Try again.\n");

    // No key file configured: the client cannot be made, and nothing is asked of the cloud.
    testutil::FirestoreSetup::write_config("H1", std::nullopt);
    result = tavo_pull();
    EXPECT_EQ(result.status, 1);
    EXPECT_TRUE(result.err.starts_with("Error: ")) << result.err;
    EXPECT_EQ(m_setup.google().firestore_requests().size(), 1U);

    // No hospital code: refused before anything is printed or asked of the cloud.
    testutil::FirestoreSetup::write_config("", m_setup.key_path().string());
    result = tavo_pull();
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "Error: Hospital code is not set. Configure it in Settings.\n");
    EXPECT_EQ(m_setup.google().firestore_requests().size(), 1U);
}

}  // namespace
}  // namespace corlen::cli_runner
