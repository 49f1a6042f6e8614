// The host's facts against what the kernel says through /proc and getconf, and the host name in a
// UTS namespace of the test's own, where it can be set to what a machine may carry.
#include "platform/host.hpp"

#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include "infra/process.hpp"

namespace corlen::platform {
namespace {

TEST(HostFacts, BuildIsLinuxOnThisProcessor) {
    EXPECT_EQ(k_build_os, "linux");
#if defined(__x86_64__)
    EXPECT_EQ(k_build_arch, "x86_64");
#endif
}

TEST(HostFacts, HostNameAsTheKernelHasIt) {
    ASSERT_EQ(::unshare(CLONE_NEWUTS), 0);
    struct Case {
        std::string set;
        std::string expected;
    };
    const Case cases[] = {
        {"ward-server-01", "ward-server-01"},
        {"Krankenhaus-Süd", "Krankenhaus-Süd"},
        {"bad\xFFname", "unknown"},
        {std::string(64, 'h'), std::string(64, 'h')},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(::sethostname(c.set.data(), c.set.size()), 0) << c.set;
        EXPECT_EQ(host_name(), c.expected);
    }
}

TEST(HostFacts, MemoryAndProcessorsAsTheKernelCountsThem) {
    std::ifstream meminfo("/proc/meminfo");
    std::string key;
    std::uint64_t kib = 0;
    meminfo >> key >> kib;
    ASSERT_EQ(key, "MemTotal:");
    EXPECT_EQ(physical_memory_bytes(), kib * 1024);

    const auto online =
        infra::run_process({.argv = {"getconf", "_NPROCESSORS_ONLN"}}, std::chrono::seconds(30));
    ASSERT_TRUE(online.has_value());
    EXPECT_EQ(std::to_string(logical_processor_count()) + "\n", online->out);
}

}  // namespace
}  // namespace corlen::platform
