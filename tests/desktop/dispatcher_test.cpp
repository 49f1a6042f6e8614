// The command table against the interface's list of commands, and how a call is dispatched and
// answered exactly once.
#include "desktop/dispatcher.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/paths.hpp"
#include "infra/process.hpp"
#include "infra/text.hpp"
#include "support/child.hpp"
#include "support/scoped_env.hpp"

namespace corlen::desktop {
namespace {

using commands::Answer;
using commands::Json;

// The interface's commands in their order, the three host log-file commands inline.
constexpr std::string_view k_expected_names[] = {"get_system_info",
                                                 "get_services",
                                                 "start_service",
                                                 "stop_service",
                                                 "restart_service",
                                                 "pull_settings",
                                                 "start_backup",
                                                 "get_backup_history",
                                                 "restore_backup",
                                                 "get_config",
                                                 "save_config",
                                                 "sync_config_to_cloud",
                                                 "get_sync_status",
                                                 "detect_existing_setup",
                                                 "check_prerequisites",
                                                 "detect_environment",
                                                 "apply_detected_environment",
                                                 "get_alerts",
                                                 "acknowledge_alert",
                                                 "get_daemon_status",
                                                 "install_daemon_service",
                                                 "uninstall_daemon_service",
                                                 "start_daemon",
                                                 "stop_daemon",
                                                 "restart_daemon",
                                                 "get_container_logs",
                                                 "get_log_sources",
                                                 "list_log_files",
                                                 "read_log_file",
                                                 "read_daemon_log",
                                                 "get_telemetry_snapshot",
                                                 "check_corlen_update",
                                                 "check_service_updates",
                                                 "download_corlen_update",
                                                 "download_and_install_corlen_update",
                                                 "download_service_jar",
                                                 "list_service_versions",
                                                 "check_credentials_file",
                                                 "import_credentials_file",
                                                 "save_credentials_content",
                                                 "log_error",
                                                 "install_prerequisites",
                                                 "setup_check_prerequisites",
                                                 "setup_create_databases",
                                                 "setup_configure_rabbitmq",
                                                 "setup_generate_config",
                                                 "setup_pull_images",
                                                 "setup_start_services",
                                                 "setup_health_check",
                                                 "setup_configure_backups",
                                                 "setup_install_daemon",
                                                 "setup_tls",
                                                 "pull_jars",
                                                 "pull_single_jar",
                                                 "check_jar_updates",
                                                 "get_deployment_mode",
                                                 "update_docker_service",
                                                 "rollback_docker_service",
                                                 "get_update_history",
                                                 "execute_shell_command",
                                                 "get_shell_audit_log",
                                                 "get_allowed_shell_commands",
                                                 "validate_lan_path",
                                                 "ship_binlogs_lan",
                                                 "get_binlog_status",
                                                 "check_network",
                                                 "run_speed_test",
                                                 "get_messages",
                                                 "get_unread_count",
                                                 "mark_message_read",
                                                 "download_attachment",
                                                 "apply_config_file",
                                                 "install_certificate",
                                                 "download_compose_template",
                                                 "get_compose_content",
                                                 "substitute_compose_variables",
                                                 "save_compose_content",
                                                 "upload_compose_to_cloud",
                                                 "get_service_modules",
                                                 "assemble_compose_file",
                                                 "download_env_templates",
                                                 "get_env_files",
                                                 "save_env_file",
                                                 "upload_env_files_to_cloud",
                                                 "get_tls_status",
                                                 "generate_client_setup_script",
                                                 "generate_nginx_https_config",
                                                 "get_image_registry"};

// A call whose answers are collected; `answers` outlives the call.
CommandCall make_call(std::string name, commands::Payload payload, std::vector<Answer>& answers) {
    // The responder keeps a reference to `answers`, and a responder dropped unanswered still
    // answers once, so even destroying the call can write to the vector. Each test therefore
    // declares its answers before the call.
    return CommandCall{std::move(name), std::move(payload),
                       Responder([&answers](Answer answer) { answers.push_back(answer); })};
}

// Collects the jobs of task commands so a test decides when they run.
struct Tasks {
    // A job need only be movable, so a job that holds something that cannot be copied fits here,
    // which std::function would refuse. The tests declare `Tasks` after their answers, so jobs
    // left in the queue are destroyed while the answers still exist.
    std::vector<std::move_only_function<void()>> jobs;
    // The spawner only queues the job, and nothing runs until a test calls `jobs[i]()`. It
    // captures `this`, so the `Tasks` object must stay in place for as long as the spawner is
    // used.
    TaskSpawner spawner() {
        return [this](std::move_only_function<void()> job) { jobs.push_back(std::move(job)); };
    }
};

// Names are compared row by row, so a command added in the middle of the table must stand at the
// same place in `k_expected_names`. Adding a command also means raising the count at the end of
// this test and extending the page's map, which the next test compares.
TEST(CommandTable, HoldsTheInterfacesCommandsInOrder) {
    const auto table = command_table();
    // This has to stop the test and not just record a failure: the loop uses the table's index for
    // both lists, and a longer table would read past the end of the expected names.
    ASSERT_EQ(table.size(), std::size(k_expected_names));
    for (std::size_t i = 0; i < table.size(); ++i) {
        EXPECT_EQ(table[i].name, k_expected_names[i]) << "row " << i + 1;
        // These three names are the whole exception. A command newly marked inline fails the check
        // below until it is listed here, and so does one of these three turned into a task.
        const bool host_log_file = table[i].name == "get_log_sources" ||
                                   table[i].name == "list_log_files" ||
                                   table[i].name == "read_log_file";
        EXPECT_EQ(table[i].runs, host_log_file ? Runs::inline_ : Runs::task) << table[i].name;
    }
    // The comparison by position would still pass if the same name stood twice in both lists. The
    // set folds repeats together, so the count below falls short when there is one.
    std::set<std::string_view> distinct;
    for (const CommandRow& row : table) {
        distinct.insert(row.name);
    }
    EXPECT_EQ(distinct.size(), 88U);
}

// A name only the page knows is a call that fails at run time; one only the program knows is a
// command the page cannot type.
TEST(CommandTable, HoldsTheNamesOfThePagesTypedCommandMap) {
    // The script path is joined from adjacent literals, so `CORLEN_SOURCE_DIR` has to be defined
    // as a quoted string. The script runs with the ui directory as its working directory and
    // prints one command name per line.
    infra::Command command{
        .argv = {CORLEN_NODE, CORLEN_SOURCE_DIR "/tests/desktop/command_map_names.mjs"},
        .working_dir = std::filesystem::path(CORLEN_SOURCE_DIR "/ui")};
    const auto listed = infra::run_process(command, std::chrono::minutes(2));
    // Two separate failures are told apart here: no result from running the process at all, shown
    // by the error's text, and a script that ran but failed, shown by what it wrote to stderr.
    ASSERT_TRUE(listed.has_value()) << error::app_error_display(listed.error());
    ASSERT_TRUE(listed->success()) << listed->err;
    // Sets are used on both sides because std::ranges::set_difference needs sorted input; the
    // order of the lines printed and of the table's rows does not matter here.
    std::set<std::string, std::less<>> page;
    for (const std::string_view name : infra::split_lines(listed->out)) {
        page.emplace(name);
    }
    std::set<std::string, std::less<>> program;
    for (const CommandRow& row : command_table()) {
        program.emplace(row.name);
    }
    std::vector<std::string> only_page;
    std::vector<std::string> only_program;
    // Each direction is taken on its own so that a failure names the side to change. With a page
    // of {a, b} and a program of {b, c}, `only_page` is {a} and `only_program` is {c}.
    std::ranges::set_difference(page, program, std::back_inserter(only_page));
    std::ranges::set_difference(program, page, std::back_inserter(only_program));
    EXPECT_EQ(only_page, std::vector<std::string>{})
        << "in the page's map, not the program's table";
    EXPECT_EQ(only_program, std::vector<std::string>{})
        << "in the program's table, not the page's map";
    // Once both differences are empty the two sets are equal, so this can then only fail when the
    // table holds a name twice: the set counts it once, the table twice.
    EXPECT_EQ(page.size(), command_table().size());
}

TEST(InvokeHandler, NamesOutsideTheTableAreHandedBackUntouched) {
    // Matching is exact: another letter case, a space before or after, a line break or an empty
    // name is no match. The last one would be an inline command if the name were trimmed, and
    // would then be answered at once.
    for (const std::string_view name :
         {"Get_Services", "get_services ", " get_services", "", "get_log_sources\n"}) {
        std::vector<Answer> answers;
        Tasks tasks;
        CommandCall call = make_call(std::string(name), Json{{"k", 1}}, answers);
        // False means the handler did not take the call. The checks that follow show what the
        // caller may rely on then: nothing answered, nothing queued, and the name and payload not
        // moved away.
        EXPECT_FALSE(invoke_handler(call, tasks.spawner())) << name;
        EXPECT_TRUE(answers.empty());
        EXPECT_TRUE(tasks.jobs.empty());
        EXPECT_EQ(call.name, name);
        EXPECT_EQ(std::get<Json>(call.payload), (Json{{"k", 1}}));
        // After a refusal the caller still owns the answer, and the responder must still work for
        // it. Exactly one answer arrives, which also shows that the handler had not used it up.
        call.responder.answer(std::unexpected(command_not_found_text(call.name)));
        ASSERT_EQ(answers.size(), 1U);
        // The name goes into the text as it came, spaces and line break included. For the empty
        // name the text has two spaces in a row: "Command  not found".
        EXPECT_EQ(answers[0].error(), "Command " + std::string(name) + " not found");
    }
}

TEST(InvokeHandler, InlineCommandsAnswerBeforeReturning) {
    std::vector<Answer> answers;
    Tasks tasks;
    CommandCall call = make_call("get_log_sources", Json::object(), answers);
    // True says the call was taken. For an inline command the answer is already in the vector when
    // the handler returns, and the spawner has not been used.
    EXPECT_TRUE(invoke_handler(call, tasks.spawner()));
    EXPECT_TRUE(tasks.jobs.empty());
    ASSERT_EQ(answers.size(), 1U);
    // A successful answer is JSON text and not a parsed value, so it is parsed before its first
    // entry is looked at.
    EXPECT_EQ(Json::parse(answers[0].value())[0]["name"], "Corlen");
}

TEST(InvokeHandler, InlineArgumentErrorsAnswerWithoutReadingFiles) {
    std::vector<Answer> answers;
    Tasks tasks;
    // The payload is raw bytes where the command needs an object with the key `path`, so the
    // argument cannot be looked up at all. The error names the argument, the command and the kind
    // of payload.
    CommandCall call = make_call("read_log_file", commands::RawBytes{{1}}, answers);
    // Bad arguments still count as a call taken. False is kept for unknown names, and if it were
    // returned here the caller would answer a second time with a "not found" text.
    EXPECT_TRUE(invoke_handler(call, tasks.spawner()));
    ASSERT_EQ(answers.size(), 1U);
    EXPECT_EQ(answers[0].error(),
              "invalid args `path` for command `read_log_file`: command read_log_file expected a "
              "value for key path but the IPC call used a bytes payload");
}

TEST(InvokeHandler, TaskCommandsReturnAtOnceAndEachCallAnswersOnItsOwn) {
    // The answer expected below is the one for a missing log, so a file left in the configuration
    // directory by another run would change it. Removing a file that is not there is no error.
    std::filesystem::remove(config::config_dir() / "daemon.log");
    std::vector<Answer> first;
    std::vector<Answer> second;
    Tasks tasks;
    CommandCall one = make_call("read_daemon_log", Json::object(), first);
    // The negative count is refused, but only once the job runs: `second` is still empty after
    // both calls have returned. Unlike an inline command, a task command reports even its argument
    // errors later.
    CommandCall two = make_call("read_daemon_log", Json{{"lines", -1}}, second);
    EXPECT_TRUE(invoke_handler(one, tasks.spawner()));
    EXPECT_TRUE(invoke_handler(two, tasks.spawner()));
    // The jobs are called by index below, so the test must stop here if either call was not
    // queued.
    ASSERT_EQ(tasks.jobs.size(), 2U);
    EXPECT_TRUE(first.empty());
    EXPECT_TRUE(second.empty());
    // The jobs run in the opposite order to the calls. If answers were matched to calls by order,
    // the missing-log text and the argument error would land in each other's vectors.
    tasks.jobs[1]();
    tasks.jobs[0]();
    ASSERT_EQ(first.size(), 1U);
    ASSERT_EQ(second.size(), 1U);
    EXPECT_EQ(Json::parse(first[0].value()),
              "No daemon log found. Start the daemon service to generate logs.");
    EXPECT_TRUE(second[0].error().starts_with("invalid args `lines`")) << second[0].error();
}

TEST(InvokeHandler, EveryCommandOfTheTableIsBuilt) {
    for (const CommandRow& row : command_table()) {
        // The checks on names and order pass for a row whose command is null as well; such a row
        // would only show when the page calls it.
        EXPECT_NE(row.command, nullptr) << row.name;
    }
}

// The events a command sends go through the sender of its own call.
TEST(InvokeHandler, ACommandsEventsGoThroughItsCall) {
    const testutil::TempDir dir;
    testutil::write_script(dir.path() / "apt-get",
                           "[ \"$1\" = --version ] && exit 0\necho 'E: refused' >&2\nexit 100\n");
    // PATH holds nothing but the temporary directory, so a real apt-get on the machine cannot be
    // found by name and run by this test.
    const testutil::ScopedEnv path("PATH", dir.path().string());
    std::vector<Answer> answers;
    std::vector<std::string> events;
    Tasks tasks;
    CommandCall call = make_call("install_prerequisites", Json{{"software", {"MySQL"}}}, answers);
    // The sender has to be set before the call is handed to the handler. Each event is noted as
    // its name and stage; a payload without a stage would leave the name followed by a single
    // space.
    call.events = [&events](std::string_view event, const Json& payload) {
        events.push_back(std::string(event) + " " + payload.value("stage", ""));
    };
    ASSERT_TRUE(invoke_handler(call, tasks.spawner()));
    ASSERT_EQ(tasks.jobs.size(), 1U);
    tasks.jobs[0]();
    ASSERT_EQ(answers.size(), 1U);
    // Order and number both count: one event as the installation starts and one when the script's
    // exit code of 100 ends it. An event sent elsewhere would be missing from this list.
    EXPECT_EQ(events,
              (std::vector<std::string>{"install-progress installing", "install-progress failed"}));
}

TEST(Responder, AnswersExactlyOnce) {
    std::vector<Answer> answers;
    {
        // The inner block makes the responder's destructor run before the answers are counted. The
        // second answer must be ignored, and the destructor must add none of its own after "1".
        Responder responder([&answers](Answer answer) { answers.push_back(answer); });
        responder.answer(Answer("1"));
        responder.answer(Answer("2"));
    }
    ASSERT_EQ(answers.size(), 1U);
    EXPECT_EQ(answers[0].value(), "1");

    answers.clear();
    {
        Responder dropped([&answers](Answer answer) { answers.push_back(answer); });
        // Both objects are destroyed at the end of the block, yet only the one that received the
        // callback may answer. If the move left the source still armed, there would be two
        // answers.
        Responder moved(std::move(dropped));
    }
    ASSERT_EQ(answers.size(), 1U) << "a responder dropped unanswered answers once, moved or not";
    // The answer given on destruction is an error, so a call that is dropped ends as a failure and
    // not as an empty success.
    EXPECT_FALSE(answers[0].has_value());
}

}  // namespace
}  // namespace corlen::desktop
