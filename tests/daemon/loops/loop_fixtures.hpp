// Shared set-up of the loop tests: the daemon's log in a file whose loop lines can be read back,
// the configuration of the fake Google server's hospital with changes of the test's own, and
// command documents.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/config.hpp"
#include "daemon/loops/loop.hpp"
#include "infra/logging.hpp"
#include "infra/runtime.hpp"
#include "infra/text.hpp"
#include "support/child.hpp"
#include "support/config_file.hpp"
#include "support/expected.hpp"
#include "support/fake_google.hpp"

namespace corlen::daemon {

// Every event of the program, the loops' down to debug, goes to a file of the test's own.
class LogFile {
  public:
    LogFile() {
        std::vector<std::string> warnings;
        const auto installed = infra::log::install_file(
            m_dir.path() / "daemon.log",
            infra::log::program_filter(std::string(k_loop_target) + "=debug", warnings));
        if (!installed) {
            ADD_FAILURE() << error::debug_string(installed.error());
        }
    }

    [[nodiscard]] std::string text() const {
        return testutil::read_file(m_dir.path() / "daemon.log");
    }

    // The lines of the loops' target as "LEVEL message", in order.
    [[nodiscard]] std::vector<std::string> loop_lines() const {
        const std::string marker = " " + std::string(k_loop_target) + ": ";
        const std::string all = text();
        std::vector<std::string> lines;
        for (const std::string_view line : infra::split_lines(all)) {
            const auto at = line.find(marker);
            if (at == std::string_view::npos) {
                continue;
            }
            const std::string_view head = infra::trim(line.substr(0, at));
            const std::string_view level = head.substr(head.rfind(' ') + 1);
            lines.push_back(std::string(level) + " " +
                            std::string(line.substr(at + marker.size())));
        }
        return lines;
    }

    // `loop_lines` since the last call.
    [[nodiscard]] std::vector<std::string> new_loop_lines() {
        std::vector<std::string> lines = loop_lines();
        std::vector<std::string> fresh(lines.begin() + static_cast<std::ptrdiff_t>(m_seen),
                                       lines.end());
        m_seen = lines.size();
        return fresh;
    }

    // Whether `new_loop_lines` is one line beginning with `start`.
    [[nodiscard]] ::testing::AssertionResult one_new_line(std::string_view start) {
        const std::vector<std::string> lines = new_loop_lines();
        if (lines.size() == 1 && lines[0].starts_with(start)) {
            return ::testing::AssertionSuccess();
        }
        return ::testing::AssertionFailure() << "expected one line beginning with \"" << start
                                             << "\", got " << ::testing::PrintToString(lines);
    }

  private:
    testutil::TempDir m_dir;
    std::size_t m_seen = 0;
};

// A runtime with a loop host on it, for the tests that start loops; the host goes first.
class LoopTestBase : public ::testing::Test {
  protected:
    void SetUp() override {
        auto runtime = infra::Runtime::create(2);
        ASSERT_OK(runtime);
        m_runtime = std::move(*runtime);
        m_host.emplace(m_runtime->context());
    }
    void TearDown() override { m_host.reset(); }

    LoopHost& host() { return *m_host; }

    std::unique_ptr<infra::Runtime> m_runtime;
    std::optional<LoopHost> m_host;
};

// Rewrites `corlen.toml` with `change` applied to what it holds now.
inline void change_config(const std::function<void(config::CorlenConfig&)>& change) {
    auto config = config::load_config();
    ASSERT_OK(config);
    change(*config);
    // Unchecked: cases may plant values the configuration's writers refuse, as a hand-edited file
    // could.
    testutil::write_config_unchecked(*config);
}

// A command document's fields: `type` (none when absent), `params` (a map of string values; none
// when absent), "status" pending, and "created_at" `created_at` as a timestamp value.
inline nlohmann::json command_fields(std::optional<std::string> type,
                                     std::optional<nlohmann::json> params,
                                     const std::string& created_at) {
    nlohmann::json fields = {{"status", {{"stringValue", "pending"}}},
                             {"created_at", {{"timestampValue", created_at}}}};
    if (type) {
        fields["type"] = {{"stringValue", *type}};
    }
    if (params) {
        nlohmann::json map = nlohmann::json::object();
        for (const auto& [name, value] : params->items()) {
            map[name] = {{"stringValue", value}};
        }
        fields["params"] = {{"mapValue", {{"fields", map}}}};
    }
    return fields;
}

// The stored text of the string field `name` of the document at `path`; empty when either is
// missing.
inline std::string stored_text(const testutil::FakeGoogle& google, const std::string& path,
                               const std::string& name) {
    const auto fields = google.document_fields(path);
    if (!fields || !fields->contains(name) || !(*fields)[name].contains("stringValue")) {
        return "";
    }
    return (*fields)[name]["stringValue"].get<std::string>();
}

// The fields of the alerts created for hospital H1, in the order they were sent.
inline std::vector<nlohmann::json> alert_documents(const testutil::FakeGoogle& google) {
    std::vector<nlohmann::json> alerts;
    for (const auto& request : google.firestore_requests()) {
        if (request.method == "POST" &&
            request.target.find("/hospital/H1/alerts") != std::string::npos) {
            alerts.push_back(nlohmann::json::parse(request.body)["fields"]);
        }
    }
    return alerts;
}

}  // namespace corlen::daemon
