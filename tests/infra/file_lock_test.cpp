// Exclusive lock files: holders in one process exclude each other as processes do, a waiting
// holder gets the lock once it is let go, and patience runs out with a time-out.
#include "infra/file_lock.hpp"

#include <csignal>
#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/child.hpp"
#include "support/expected.hpp"

namespace corlen::infra {
namespace {

using namespace std::chrono_literals;

TEST(FileLockTest, OneHolderAtATime) {
    const testutil::TempDir dir;
    const auto path = dir.path() / "x.lock";
    auto first = FileLock::try_acquire(path);
    ASSERT_OK(first);
    ASSERT_TRUE(first->has_value());
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600U);

    auto second = FileLock::try_acquire(path);
    ASSERT_OK(second);
    EXPECT_FALSE(second->has_value()) << "held by the first";
    const auto waited = FileLock::acquire(path, 100ms);
    ASSERT_FALSE(waited.has_value());
    ASSERT_TRUE(waited.error().is<error::Io>());
    EXPECT_EQ(waited.error().get_if<error::Io>()->code, std::errc::timed_out);
    EXPECT_EQ(error::app_error_display(waited.error()),
              "File operation failed: " + path.string() + ": Connection timed out");

    // A waiting holder gets the lock as soon as the first lets go.
    auto waiting = std::async(std::launch::async, [&] { return FileLock::acquire(path, 20s); });
    EXPECT_EQ(waiting.wait_for(200ms), std::future_status::timeout);
    first->reset();
    const auto started = std::chrono::steady_clock::now();
    ASSERT_OK(waiting.get());
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

TEST(FileLockTest, ALockOfAnotherProcessCountsAndEndsWithIt) {
    const testutil::TempDir dir;
    const auto path = dir.path() / "x.lock";
    const auto held = dir.path() / "held";
    testutil::write_script(dir.path() / "hold", "exec flock --no-fork -x '" + path.string() +
                                                    "' sh -c 'touch \"" + held.string() +
                                                    "\"; exec sleep 30'");
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::execl((dir.path() / "hold").c_str(), "hold", nullptr);
        ::_exit(127);
    }
    ASSERT_TRUE(testutil::eventually([&] { return std::filesystem::exists(held); }));
    auto refused = FileLock::try_acquire(path);
    ASSERT_OK(refused);
    EXPECT_FALSE(refused->has_value());
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    // The kernel let go of the dead holder's lock.
    ASSERT_OK(FileLock::acquire(path, 5s));
}

TEST(FileLockTest, ARunIsRefusedWithItsOwnWordsWhileAnotherHoldsTheLock) {
    const testutil::TempDir dir;
    const auto path = dir.path() / "new/run.lock";
    {
        auto first = FileLock::acquire_for_run(path, "busy");
        ASSERT_OK(first);
        const auto second = FileLock::acquire_for_run(path, "Another run is going on.");
        ASSERT_FALSE(second.has_value());
        EXPECT_EQ(error::debug_string(second.error()), "Validation(\"Another run is going on.\")");
    }
    EXPECT_OK(FileLock::acquire_for_run(path, "busy"));
}

TEST(FileLockTest, UnopenableFileIsAnIoError) {
    const auto lock = FileLock::try_acquire("/nonexistent-dir/x.lock");
    ASSERT_FALSE(lock.has_value());
    EXPECT_EQ(error::app_error_display(lock.error()),
              "File operation failed: /nonexistent-dir/x.lock: No such file or directory");
}

}  // namespace
}  // namespace corlen::infra
