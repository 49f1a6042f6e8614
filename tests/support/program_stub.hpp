// The stand-ins for system programs (tests/support/bin: launchctl, systemctl) seen from a test:
// where they record their calls, what they answer, and the environment that puts them first on
// PATH.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/child.hpp"
#include "support/scoped_env.hpp"

namespace corlen::testutil {

class ProgramStub {
  public:
    ProgramStub() { std::filesystem::create_directory(answers_dir()); }

    // What the stub answers to calls whose first argument is `verb`.
    void answer(std::string_view verb, int status, std::string_view out = "",
                std::string_view err = "") const {
        write(answers_dir() / (std::string(verb) + ".status"), std::to_string(status));
        write(answers_dir() / (std::string(verb) + ".out"), out);
        write(answers_dir() / (std::string(verb) + ".err"), err);
    }

    // One entry per call, in order: every argument in brackets, "[list][com.tavo.corlen]".
    [[nodiscard]] std::vector<std::string> calls() const {
        std::vector<std::string> lines;
        std::ifstream in(log_path());
        for (std::string line; std::getline(in, line);) {
            lines.push_back(line);
        }
        return lines;
    }

    // The property list as the last `load` or `unload` call found it; absent when it was missing.
    [[nodiscard]] std::optional<std::string> plist_seen_by(std::string_view verb) const {
        const std::filesystem::path copy = log_path().string() + "." + std::string(verb);
        if (!std::filesystem::exists(copy)) {
            return std::nullopt;
        }
        return read_file(copy);
    }

    // PATH with the stand-ins first, or with no `launchctl` or `systemctl` at all.
    [[nodiscard]] static std::string path_with_stub() {
        const char* inherited = std::getenv("PATH");
        return std::string(CORLEN_SOURCE_DIR "/tests/support/bin:") +
               (inherited != nullptr ? inherited : "/usr/bin:/bin");
    }
    static constexpr const char* k_path_without_stubbed = "/nonexistent";

    // The variables that point the stub at this object's files.
    [[nodiscard]] std::vector<EnvChange> variables() const {
        return {{"STUB_LOG", log_path().string()}, {"STUB_ANSWERS", answers_dir().string()}};
    }

  private:
    [[nodiscard]] std::filesystem::path log_path() const { return m_dir.path() / "calls"; }
    [[nodiscard]] std::filesystem::path answers_dir() const { return m_dir.path() / "answers"; }

    static void write(const std::filesystem::path& path, std::string_view text) {
        std::ofstream(path, std::ios::binary) << text;
    }

    TempDir m_dir;
};

// The stand-ins answering this process's own calls: their variables set while the object lives,
// and PATH pointed at them (`use`) or at nothing (`hide`) on request.
class InProcessStub : public ProgramStub {
  public:
    InProcessStub() {
        for (const auto& variable : variables()) {
            m_variables.push_back(
                std::make_unique<ScopedEnv>(variable.name.c_str(), variable.value));
        }
    }

    void use() { m_path.emplace("PATH", path_with_stub()); }
    void hide() { m_path.emplace("PATH", k_path_without_stubbed); }

  private:
    std::vector<std::unique_ptr<ScopedEnv>> m_variables;
    std::optional<ScopedEnv> m_path;
};

}  // namespace corlen::testutil
