// The service commands against the private test engine and, in native mode, the Java service
// fixture.
#include "commands/service_commands.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "commands/command_call.hpp"
#include "config/program_settings.hpp"
#include "services/service_fixtures.hpp"
#include "support/child.hpp"
#include "support/java_service.hpp"
#include "support/network.hpp"
#include "support/scoped_env.hpp"

namespace corlen::commands {
namespace {

using namespace std::chrono_literals;

// Linear search by container name. The pointer leads into the caller's `rows`, so it holds only
// while that Json lives: search a named answer, not a temporary. Null when no row matches, so
// assert before dereferencing.
const Json* row_of(const Json& rows, std::string_view container) {
    for (const Json& row : rows) {
        if (row["container_name"] == container) {
            return &row;
        }
    }
    return nullptr;
}

class ServiceCommandsTest : public services::EngineTest {};

TEST_F(ServiceCommandsTest, ListsStartsStopsAndRestartsContainersByName) {
    create("backend", "tavo-brask:1.0");
    const Json created = answer_json(call(get_services, "get_services", Json::object()));
    ASSERT_EQ(created.size(), 1U) << created;
    // The listing is compared as dumped text, so key order counts and the null fields must be
    // present rather than left out. The raw strings need the delimiter j because `(Backend)"`
    // contains the `)"` that would end a plain raw literal.
    const std::string expected =
        R"j({"name":"Brask (Backend)","container_name":"backend","image":"tavo-brask:1.0",)j"
        R"j("status":"starting","health":null,"ports":["8081:8081"],"uptime":null,)j"
        R"j("health_response_ms":null})j";
    EXPECT_EQ(created[0].dump(), expected);

    const Json backend = {{"name", "backend"}};
    // A command with nothing to report still answers JSON, the text null, so success here is that
    // text and not an empty string.
    EXPECT_EQ(call(start_service, "start_service", backend), Answer("null"));
    EXPECT_EQ(state_of("backend"), "running");
    const Json running = answer_json(call(get_services, "get_services", Json::object()));
    // Fatal on purpose: the next two lines dereference the pointer, which is null if the row is
    // absent.
    ASSERT_NE(row_of(running, "backend"), nullptr);
    EXPECT_EQ((*row_of(running, "backend"))["status"], "running");
    EXPECT_TRUE((*row_of(running, "backend"))["uptime"].is_string());

    EXPECT_EQ(call(restart_service, "restart_service", backend), Answer("null"));
    EXPECT_EQ(state_of("backend"), "running");
    EXPECT_EQ(call(stop_service, "stop_service", backend), Answer("null"));
    // The engine and the listing use different words for the same state: the engine says exited,
    // the listing below says stopped. The stopped container keeps its row, with its uptime back to
    // null.
    EXPECT_EQ(state_of("backend"), "exited");
    const Json stopped = answer_json(call(get_services, "get_services", Json::object()));
    EXPECT_EQ(stopped.at(0)["status"], "stopped");
    EXPECT_TRUE(stopped.at(0)["uptime"].is_null());
}

TEST_F(ServiceCommandsTest, FailuresAnswerTheirTexts) {
    // This name is well formed, so the refusal comes from the engine. Only the prefix and one
    // phrase are compared, which leaves the rest of the engine's wording free.
    const auto unknown = call(start_service, "start_service", {{"name", "no-such-container"}});
    ASSERT_FALSE(unknown.has_value());
    EXPECT_TRUE(unknown.error().starts_with("Docker error: ")) << unknown.error();
    EXPECT_NE(unknown.error().find("No such container"), std::string::npos) << unknown.error();

    // Refusals compared in full: a missing key, a null where a string is expected, and a name with
    // path separators, which fails validation instead of coming back as a Docker error.
    const struct {
        Answer (*command)(const Arguments&);
        std::string_view name;
        Json args;
        std::string_view expected;
    } cases[] = {
        {restart_service, "restart_service", Json::object(),
         "invalid args `name` for command `restart_service`: command restart_service missing "
         "required key name"},
        {stop_service,
         "stop_service",
         {{"name", nullptr}},
         "invalid args `name` for command `stop_service`: invalid type: null, expected a string"},
        {start_service,
         "start_service",
         {{"name", "../containers/prune"}},
         "Validation failed: Invalid container name: ../containers/prune"},
    };
    for (const auto& c : cases) {
        // Comparing with std::unexpected is true only if the call failed and its text is equal, so
        // a command that succeeds fails the check too.
        EXPECT_EQ(call(c.command, c.name, c.args), std::unexpected(std::string(c.expected)))
            << c.name << " " << c.args;
    }
    // None of the refused calls left a container behind, and an empty listing is an empty array,
    // not null.
    EXPECT_EQ(answer_json(call(get_services, "get_services", Json::object())), Json::array());
}

// The Services screen shortens image names by the registry the program pulls from.
TEST(ImageRegistryCommandTest, AnswersTheProgramsRegistryAndItsProjectInTheContainerRegistry) {
    // The second registry keeps the path and swaps the host: localhost:5000/tavo/images becomes
    // gcr.io/tavo/images. A bare host such as localhost:5000 has no path to carry over, so the
    // answer is null.
    const struct {
        std::optional<std::string> variable;
        std::string_view answer;
    } cases[] = {
        {std::nullopt, R"({"registry":"europe-west1-docker.pkg.dev/tavo-418093",)"
                       R"("container_registry":"gcr.io/tavo-418093"})"},
        {"localhost:5000/tavo/images",
         R"({"registry":"localhost:5000/tavo/images","container_registry":"gcr.io/tavo/images"})"},
        {"localhost:5000", R"({"registry":"localhost:5000","container_registry":null})"},
    };
    for (const auto& c : cases) {
        // Scoped to one pass of the loop, so each case's value is gone before the next one is set.
        const testutil::ScopedEnv registry(config::k_image_registry_variable.data(), c.variable);
        EXPECT_EQ(call(get_image_registry, "get_image_registry", Json::object()),
                  Answer(std::string(c.answer)))
            << c.variable.value_or("unset");
    }
}

// The Java fixture runs as tavo-brask on port 8081, in a network of the test's own.
class NativeServiceCommandsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Entered before anything is installed or started, so that port 8081 is taken inside the
        // test's own network and not on the machine's.
        testutil::enter_private_network();
        services::use_deployment_mode(config::DeploymentMode::native);
        std::filesystem::create_directories("/opt/tavo/env");
        std::ofstream("/opt/tavo/env/general.env") << "SERVER_PORT=8081\n";
        testutil::install_java_service(testutil::health_service_jar(), "tavo-brask", "21");
    }
    // GoogleTest runs this after a failed assertion as well, so a test that breaks off midway does
    // not leave the Java process running. The result is dropped because the service may already be
    // stopped.
    void TearDown() override { (void)call(stop_service, "stop_service", {{"name", "tavo-brask"}}); }

    // Asks for a new listing on every call, so two calls can be compared across a state change.
    // With no services listed, at(0) throws instead of reading past the end.
    static Json brask() {
        return answer_json(call(get_services, "get_services", Json::object())).at(0);
    }
};

TEST_F(NativeServiceCommandsTest, ServicesAreNamedByTheirNativeNames) {
    EXPECT_EQ(brask()["status"], "stopped");
    // In native mode this field holds no container: it is empty while the service is stopped and
    // starts with PID: while it runs.
    EXPECT_EQ(brask()["container_name"], "");
    const Json by_name = {{"name", "tavo-brask"}};
    EXPECT_EQ(call(start_service, "start_service", by_name), Answer("null"));
    const Json running = brask();
    EXPECT_EQ(running["status"], "running");
    const std::string pid_name = running["container_name"];
    EXPECT_TRUE(pid_name.starts_with("PID:")) << running;
    // What the listing shows in place of a container cannot name the service.
    EXPECT_EQ(call(stop_service, "stop_service", {{"name", pid_name}}),
              std::unexpected("Validation failed: Unknown service: " + pid_name));
    // Running only means that the process exists; the health route answers once the Java program
    // is up, so this polls for up to 60 seconds.
    EXPECT_TRUE(testutil::eventually([] { return brask()["health"] == "healthy"; }, 60s));

    EXPECT_EQ(call(restart_service, "restart_service", by_name), Answer("null"));
    // The name carries the process id, so a different one shows that the old process was replaced
    // and not merely left running.
    EXPECT_NE(brask()["container_name"], pid_name);
    EXPECT_EQ(call(stop_service, "stop_service", by_name), Answer("null"));
    EXPECT_EQ(brask()["status"], "stopped");
}

}  // namespace
}  // namespace corlen::commands
