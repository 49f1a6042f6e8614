// The window's libraries stay in the window module: the command line and the daemon map none of
// them, and the desktop mode says plainly why it cannot open the window when the module is
// missing, broken or from another build.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include "support/child.hpp"
#include "support/libraries.hpp"
#include "support/network.hpp"

namespace corlen::testutil {
namespace {

namespace fs = std::filesystem;

const fs::path k_module_name = "tavo-corlen-window.so";

// A shared library this test maps whose file name starts with `name`.
fs::path shared_library(std::string_view name) {
    for (const std::string& path : mapped_libraries(::getpid())) {
        if (fs::path(path).filename().string().starts_with(name)) {
            return path;
        }
    }
    throw std::runtime_error("no " + std::string(name) + " mapped");
}

TEST(WindowModuleTest, CommandLineAndDaemonMapNoWindowLibrary) {
    for (const std::string& needed : elf_needed(program_path())) {
        EXPECT_FALSE(is_window_library(needed)) << needed;
    }
    // The module is where they went, so the checks above and below can see them.
    const auto module_needs = elf_needed(program_path().parent_path() / k_module_name);
    EXPECT_TRUE(std::ranges::any_of(module_needs, is_window_library));

    enter_private_network();
    const fs::path log_path = "/usr/local/etc/tavo-corlen/daemon.log";
    BackgroundProgram daemon({"daemon"});
    ASSERT_TRUE(eventually(
        [&] { return read_file(log_path).find("Daemon listening on") != std::string::npos; }));
    const auto mapped = mapped_libraries(daemon.pid());
    daemon.send_signal(SIGTERM);
    ASSERT_TRUE(daemon.wait().has_value());
    EXPECT_TRUE(std::ranges::any_of(mapped, [](const std::string& path) {
        return path.find("/libc.so") != std::string::npos;
    }));
    for (const std::string& library : mapped) {
        EXPECT_FALSE(is_window_library(library)) << library;
    }
}

TEST(WindowModuleTest, DesktopModeExplainsAModuleItCannotUse) {
    // The program reached through a directory of the test's own, where the module can be left
    // out or replaced.
    const TempDir dir;
    const fs::path program = dir.path() / "tavo-corlen";
    std::ofstream(program).close();
    ASSERT_EQ(::mount(program_path().c_str(), program.c_str(), nullptr, MS_BIND, nullptr), 0);
    const fs::path module = dir.path() / k_module_name;
    const struct {
        const char* name;
        std::function<void()> place;
        std::string says;
    } cases[] = {
        {"missing", [] {}, "its module " + module.string() + " is not installed"},
        {"not a shared object", [&] { std::ofstream(module) << "not a module\n"; },
         "cannot load its module " + module.string() + ": "},
        {"a library without the entry",
         [&] {
             fs::copy_file(shared_library("libgcc_s.so"), module,
                           fs::copy_options::overwrite_existing);
         },
         "its module " + module.string() + " is not a window module of tavo-corlen"},
        {"of another build",
         [&] {
             fs::copy_file(CORLEN_FOREIGN_WINDOW_MODULE, module,
                           fs::copy_options::overwrite_existing);
         },
         "its module " + module.string() +
             " belongs to another build of tavo-corlen (module build another-build, program "
             "build "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.place();
        const ProgramResult result = run_program_at(
            program, {}, {{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}});
        EXPECT_EQ(result.status, 1);
        EXPECT_TRUE(result.err.starts_with("Error: cannot open the desktop window: " + c.says))
            << result.err;
    }
    ::umount2(program.c_str(), MNT_DETACH);
}

}  // namespace
}  // namespace corlen::testutil
