// The open-file budget. Each test runs in a process of its own, so the limit it changes is its own.
#include "infra/open_files.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

namespace corlen::infra {
namespace {

TEST(OpenFilesTest, SoftLimitRisesToTheHardOne) {
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    const rlim_t hard = limit.rlim_max;
    const rlimit lowered{64, hard};
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    EXPECT_EQ(raise_open_file_limit(), hard);
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    EXPECT_EQ(limit.rlim_cur, hard);
    EXPECT_EQ(raise_open_file_limit(), hard) << "already raised";
}

}  // namespace
}  // namespace corlen::infra
