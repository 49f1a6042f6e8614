#include "error/error.hpp"

#include <gtest/gtest.h>

#include "support/expected.hpp"

namespace corlen::error {
namespace {

struct TextCase {
    AppError value;
    std::string display;
    std::string user;  // empty: the same as the display text
};

TEST(AppErrorTest, DisplayAndUserTexts) {
    const TextCase cases[] = {
        {Validation{"x"}, "Validation failed: x", ""},
        {Network{"timeout"}, "Network error: timeout",
         "Network connection failed. Check your internet."},
        {GcsConnection{"403"}, "Failed to connect to GCS: 403",
         "Cannot connect to cloud storage. Check credentials."},
        {FirestoreConnection{"dns"}, "Failed to connect to Firestore: dns",
         "Cannot connect to Firestore. Check internet and credentials."},
        {FirestoreQuery{"anything"}, "Firestore query error: anything",
         "Failed to read data from cloud. Try again."},
        {FirestoreAuth{"expired"}, "Firestore auth error: expired",
         "Cloud authentication failed. Check credentials in Settings."},
        {PermissionDenied{"/etc/x"}, "Permission denied: /etc/x", ""},
        {NotFound{"Backup 'abc'"}, "Backup 'abc' not found", ""},
        {DockerNotRunning{}, "Docker not running", "Docker is not running. Please start Docker."},
        {Docker{""}, "Docker error: ", ""},
        {MySqlConnection{"denied"}, "MySQL connection failed: denied",
         "Cannot connect to MySQL. Check database settings."},
        {DiskSpaceLow{3, 10}, "Disk space low: 3GB available, 10GB required",
         "Disk space low: 3GB available, 10GB required."},
        {DiskSpaceLow{18446744073709551615ULL, 0},
         "Disk space low: 18446744073709551615GB available, 0GB required",
         "Disk space low: 18446744073709551615GB available, 0GB required."},
        {InvalidConfig{"Failed to parse config: bad"},
         "Invalid configuration: Failed to parse config: bad", ""},
        {Io{std::make_error_code(std::errc::io_error), "disk gone"},
         "File operation failed: disk gone", ""},
        {Json{"unexpected end"}, "JSON error: unexpected end", ""},
        {Internal{"bug"}, "Unexpected error: bug", ""},
        {Incomplete{"Backup incomplete: 1 of 3 objects not dumped"},
         "Backup incomplete: 1 of 3 objects not dumped", ""},
        {Busy{"Another backup or restore is already running. Try again later."},
         "Another backup or restore is already running. Try again later.", ""},
    };
    for (const TextCase& c : cases) {
        SCOPED_TRACE(debug_string(c.value));
        EXPECT_EQ(app_error_display(c.value), c.display);
        EXPECT_EQ(fmt::format("{}", c.value), c.display);
        EXPECT_EQ(user_message(c.value), c.user.empty() ? c.display : c.user);
    }
}

TEST(AppErrorTest, IoErrorNamesThePathAndKeepsTheCode) {
    const AppError error =
        io_error(std::make_error_code(std::errc::no_such_file_or_directory), "/x/corlen.toml");
    ASSERT_TRUE(error.is<Io>());
    EXPECT_EQ(error.get_if<Io>()->code, std::errc::no_such_file_or_directory);
    EXPECT_EQ(app_error_display(error),
              "File operation failed: /x/corlen.toml: No such file or directory");
}

TEST(AppErrorTest, ReasonTextDropsTheFrameOfIoErrorsOnly) {
    EXPECT_EQ(reason_text(io_error(std::make_error_code(std::errc::permission_denied), "/etc/x")),
              "/etc/x: Permission denied");
    EXPECT_EQ(reason_text(Internal{"boom"}), "Unexpected error: boom");
}

TEST(AppErrorTest, DebugFormNamesVariantAndPayload) {
    EXPECT_EQ(debug_string(DiskSpaceLow{3, 10}),
              "DiskSpaceLow { available_gb: 3, required_gb: 10 }");
    EXPECT_EQ(debug_string(NotFound{"a\"b"}), "NotFound(\"a\\\"b\")");
    EXPECT_EQ(debug_string(DockerNotRunning{}), "DockerNotRunning");
}

}  // namespace
}  // namespace corlen::error
