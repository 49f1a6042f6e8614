// Prerequisite commands: the order and skip rule of installations, and their progress events
// reaching the page's event path, with a stand-in apt-get first on PATH.
#include "commands/prerequisite_commands.hpp"

#include <gtest/gtest.h>

#include "commands/command_call.hpp"
#include "support/child.hpp"
#include "support/program_stub.hpp"
#include "support/scoped_env.hpp"

namespace corlen::commands {
namespace {

// Records the display names asked for, fails those in `failing` and finds those in `found`
// installed already.
struct Recorder {
    std::vector<std::string> failing;
    std::vector<std::string> found;
    // Filled in call order and before the outcome is decided, so failed installations are listed
    // and skipped ones are not.
    std::vector<std::string> asked;

    // The returned function keeps a pointer to this recorder, which must therefore outlive it and
    // stay where it is.
    InstallOne installer() {
        return [this](installer::InstallEventSink&, std::string_view software) {
            asked.emplace_back(software);
            const bool fails = std::ranges::find(failing, software) != failing.end();
            return installer::InstallResult{
                .software = std::string(software),
                .success = !fails,
                .version = fails ? std::nullopt : std::optional<std::string>("1.0"),
                .error = fails ? std::optional<std::string>("broken") : std::nullopt,
                .found_installed = std::ranges::find(found, software) != found.end()};
        };
    }
};

class NoEvents final : public installer::InstallEventSink {
  public:
    void emit(const installer::InstallProgress&) override {}
};

// The order and the skip rule; after Erlang, whatever became of the broker, the services their
// packages started are stopped and disabled (the `systemctl` stand-in records them): the
// deployment's broker owns 5672, 15672, 25672 and 4369.
TEST(InstallRequestedPrerequisites, OrderAndSkipRule) {
    const std::string broker_off = "[disable][--now][rabbitmq-server.service]";
    const std::string epmd_off = "[disable][--now][epmd.socket][epmd.service]";
    struct Case {
        std::vector<std::string> software;
        std::vector<std::string> failing;
        std::vector<std::string> found;
        // Differs from the results when something is skipped: the skipped software has a result
        // but was never asked for.
        std::vector<std::string> asked;
        std::vector<std::pair<std::string, bool>> results;
        // The broker's service is turned off when RabbitMQ was newly installed, and the epmd units
        // when Erlang or RabbitMQ was. Software that failed or was found installed already does
        // not count as new.
        std::vector<std::string> systemctl;
    };
    // In the first row the names match whatever their case, the order is fixed and not the
    // caller's, and Erlang is added because RabbitMQ needs it. In the second, Erlang fails, so
    // RabbitMQ is reported as failed without being tried and no service is touched. In the third,
    // only RabbitMQ fails: Erlang is new, so epmd alone is turned off. A failed MySQL does not
    // hold up the other two, and the Docker names yield no result at all.
    const std::vector<Case> cases = {
        {{"rabbitmq", "MYSQL"}, {}, {}, {"MySQL", "Erlang", "RabbitMQ"},
         {{"MySQL", true}, {"Erlang", true}, {"RabbitMQ", true}}, {broker_off, epmd_off}},
        {{"RabbitMQ"}, {"Erlang"}, {}, {"Erlang"}, {{"Erlang", false}, {"RabbitMQ", false}}, {}},
        {{"RabbitMQ"}, {"RabbitMQ"}, {}, {"Erlang", "RabbitMQ"},
         {{"Erlang", true}, {"RabbitMQ", false}}, {epmd_off}},
        {{"MySQL", "RabbitMQ"}, {"MySQL"}, {}, {"MySQL", "Erlang", "RabbitMQ"},
         {{"MySQL", false}, {"Erlang", true}, {"RabbitMQ", true}}, {broker_off, epmd_off}},
        {{"MySQL"}, {}, {}, {"MySQL"}, {{"MySQL", true}}, {}},
        {{"Docker", "Docker Compose"}, {}, {}, {}, {}, {}},
        {{}, {}, {}, {}, {}, {}},
        // What an administrator installed meanwhile was seen to then: nothing more asked of root.
        {{"RabbitMQ"}, {}, {"Erlang", "RabbitMQ"}, {"Erlang", "RabbitMQ"},
         {{"Erlang", true}, {"RabbitMQ", true}}, {}},
        {{"RabbitMQ"}, {"RabbitMQ"}, {"Erlang"}, {"Erlang", "RabbitMQ"},
         {{"Erlang", true}, {"RabbitMQ", false}}, {}},
        {{"RabbitMQ"}, {}, {"Erlang"}, {"Erlang", "RabbitMQ"},
         {{"Erlang", true}, {"RabbitMQ", true}}, {broker_off, epmd_off}},
    };
    for (const Case& test : cases) {
        Recorder recorder{.failing = test.failing, .found = test.found};
        NoEvents sink;
        testutil::InProcessStub systemctl;
        systemctl.use();
        const auto results =
            install_requested_prerequisites(test.software, sink, recorder.installer());
        EXPECT_EQ(recorder.asked, test.asked);
        EXPECT_EQ(systemctl.calls(), test.systemctl);
        // Stops here on a different count, since the loop below indexes both lists by the same
        // number.
        ASSERT_EQ(results.size(), test.results.size());
        for (std::size_t i = 0; i < results.size(); ++i) {
            EXPECT_EQ(results[i].software, test.results[i].first);
            EXPECT_EQ(results[i].success, test.results[i].second);
        }
        // Only the second row fails Erlang. Its two results are Erlang and the skipped RabbitMQ,
        // so index 1 is the one that carries the skip text.
        if (test.failing == std::vector<std::string>{"Erlang"}) {
            EXPECT_EQ(results[1].error, "Skipped — Erlang installation failed");
        }
    }
}

// The command's events go where the call's event sender sends them, as `install-progress`.
TEST(InstallPrerequisites, ProgressReachesThePageEventPath) {
    const testutil::TempDir dir;
    // The script succeeds for --version, so apt-get appears to be present, and fails any other
    // call with status 100 and a line on stderr.
    testutil::write_script(dir.path() / "apt-get",
                           "[ \"$1\" = --version ] && { echo 'apt 2.6.1'; exit 0; }\n"
                           "echo 'E: Unable to locate package' >&2\nexit 100\n");
    // The PATH holds this folder alone, so the system's own apt-get cannot be found and nothing is
    // really installed. The script manages with what the shell has built in.
    const testutil::ScopedEnv path("PATH", dir.path().string());
    std::vector<std::pair<std::string, Json>> events;
    // Arguments receives a pointer to this sender, which writes into events by reference, so both
    // must live until the command has returned.
    const EmitEvent sender = [&](std::string_view event, const Json& payload) {
        events.emplace_back(std::string(event), payload);
    };
    const Payload payload = Json{{"software", {"RabbitMQ"}}};
    const Answer answer =
        install_prerequisites(Arguments("install_prerequisites", payload, &sender));
    const Json results = answer_json(answer);
    // One name was requested but two results come back, since Erlang is put before RabbitMQ.
    ASSERT_EQ(results.size(), 2U) << results;
    EXPECT_EQ(results[0]["software"], "Erlang");
    // The error text carries what the script wrote to stderr, not its exit status.
    EXPECT_EQ(results[0]["error"], "apt-get install failed: E: Unable to locate package");
    // The whole text is compared, which fixes the key order, shows the absent version as null and
    // shows that found_installed is not passed on to the page.
    EXPECT_EQ(results[1].dump(),
              R"j({"software":"RabbitMQ","success":false,"version":null,)j"
              R"j("error":"Skipped — Erlang installation failed"})j");
    // Both events belong to Erlang, its start and its failure. The skipped RabbitMQ sends none.
    ASSERT_EQ(events.size(), 2U);
    EXPECT_EQ(events[0].first, "install-progress");
    EXPECT_EQ(events[0].second.dump(),
              R"j({"software":"Erlang","stage":"installing","percent":0,)j"
              R"j("message":"Running: apt-get install -y erlang-base...",)j"
              R"j("bytes_downloaded":null,"bytes_total":null})j");
    EXPECT_EQ(events[1].second["stage"], "failed");
}

TEST(InstallPrerequisites, ArgumentsAreChecked) {
    EXPECT_EQ(call(install_prerequisites, "install_prerequisites", Json::object()),
              Answer(std::unexpected(std::string(
                  "invalid args `software` for command `install_prerequisites`: command "
                  "install_prerequisites missing required key software"))));
    // Docker is not installed by this command. Asking for it is no error and gives an empty list.
    EXPECT_EQ(call(install_prerequisites, "install_prerequisites", {{"software", {"Docker"}}}),
              Answer("[]"));
}

}  // namespace
}  // namespace corlen::commands
