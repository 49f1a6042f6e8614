// The window's commands called from an ordinary account, as the desktop window of a person runs
// them: the command runner under setpriv as the account nobody (no groups), with stand-ins of
// pkexec and sudo (tests/support/privilege-stub) that grant root's rights as a polkit agent or a
// sudoers rule would, but run the program in nobody's account, and the `systemctl` stand-in
// (tests/support/recording-stub) on the PATH they give the program. All of them record their
// calls in one log. Real root's rights are had in tests/setup/debian_admin_container_test.sh.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

#include "infra/process.hpp"
#include "support/child.hpp"

namespace corlen::testutil {

class PersonsWindow {
  public:
    // How the account may get root's rights.
    enum class Rights {
        sudo,              // a sudo that asks for no password
        pkexec_dismissed,  // pkexec alone, whose dialog the person dismisses
        none,              // neither pkexec nor sudo
    };

    explicit PersonsWindow(Rights rights) {
        namespace fs = std::filesystem;
        // Copies, not links into the checkout: nobody may be unable to enter its folders.
        for (const fs::path& dir : {m_user_bin, m_root_bin, m_answers}) {
            fs::create_directories(dir);
        }
        fs::permissions(m_work.path(), fs::perms(0755));
        fs::copy_file(COMMAND_RUNNER, runner());
        fs::copy_file(CORLEN_SOURCE_DIR "/tests/support/recording-stub", m_root_bin / "systemctl");
        const fs::path privilege = CORLEN_SOURCE_DIR "/tests/support/privilege-stub";
        if (rights == Rights::sudo) {
            fs::copy_file(privilege, m_user_bin / "sudo");
        } else if (rights == Rights::pkexec_dismissed) {
            fs::copy_file(privilege, m_user_bin / "pkexec");
            answer("pkexec", "126");
        }
        std::ofstream(log_path()) << "";
        fs::permissions(log_path(), fs::perms(0666));
    }

    [[nodiscard]] std::filesystem::path runner() const { return m_work.path() / "command_runner"; }

    // The command `name` with `arguments` (JSON) as nobody: "answer <JSON>" or "error <text>".
    [[nodiscard]] std::string call(std::string_view name, std::string_view arguments = "{}") const {
        const auto ran =
            infra::run_process({.argv = {infra::find_program("setpriv").value(), "--reuid=65534",
                                         "--regid=65534", "--clear-groups", "--", runner().string(),
                                         std::string(name), std::string(arguments)},
                                .env = {{"PATH", m_user_bin.string()},
                                        {"STUB_ROOT_PATH", m_root_bin.string() + ":/usr/bin:/bin"},
                                        {"STUB_LOG", log_path().string()},
                                        {"STUB_ANSWERS", m_answers.string()},
                                        {"HOME", "/nonexistent"}}},
                               std::chrono::minutes(2));
        if (!ran || !ran->success()) {
            return "(the runner failed: " + (ran ? ran->err : std::string("not run")) + ")";
        }
        return ran->out;
    }

    // What the stand-in `name` ("systemctl-stop": systemctl's answers to "stop"; "pkexec")
    // answers from now on.
    void answer(std::string_view name, std::string_view status, std::string_view err = "") const {
        // The systemctl stand-in reads its answers by verb alone.
        std::string file(name);
        if (file.starts_with("systemctl-")) {
            file.erase(0, std::string_view("systemctl-").size());
        }
        std::ofstream(m_answers / (file + ".status")) << status;
        std::ofstream(m_answers / (file + ".err")) << err;
    }

    // One entry per call of a stand-in, in order: "[sudo][-n][true]",
    // "[start][tavo-corlen.service]".
    [[nodiscard]] std::vector<std::string> calls() const {
        std::vector<std::string> lines;
        std::ifstream in(log_path());
        for (std::string line; std::getline(in, line);) {
            lines.push_back(line);
        }
        return lines;
    }

  private:
    [[nodiscard]] std::filesystem::path log_path() const { return m_work.path() / "calls"; }

    TempDir m_work;
    std::filesystem::path m_user_bin = m_work.path() / "bin";
    std::filesystem::path m_root_bin = m_work.path() / "root-bin";
    std::filesystem::path m_answers = m_work.path() / "answers";
};

}  // namespace corlen::testutil
