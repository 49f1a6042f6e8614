// The configuration commands against the real file: each test process has an empty tmpfs over the
// configuration directory.
#include "commands/config_commands.hpp"

#include <barrier>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "command_call.hpp"
#include "config/config.hpp"
#include "config/paths.hpp"
#include "infra/process.hpp"
#include "persons_window.hpp"
#include "support/child.hpp"
#include "support/expected.hpp"

namespace corlen::commands {
namespace {

namespace fs = std::filesystem;

class ConfigCommands : public ::testing::Test {
  protected:
    void SetUp() override {
        setenv("HOME", "/home/operator", 1);
        fs::remove_all(config::config_dir());
    }

    static Answer save(const Json& args) { return call(save_config, "save_config", args); }

    static void write_file(std::string_view text) {
        fs::create_directories(config::config_dir());
        std::ofstream(config::config_file_path()) << text;
    }

    static std::string file_text() {
        return fs::exists(config::config_file_path())
                   ? testutil::read_file(config::config_file_path())
                   : std::string("(no file)");
    }
};

TEST_F(ConfigCommands, WithoutAFileTheDefaultsAnswerAndNothingIsWritten) {
    const Json config = answer_json(call_text(get_config, "get_config"));
    EXPECT_EQ(config.dump(),
              R"({"hospital_code":"","server_ip":"",)"
              R"("docker_compose_path":"/home/operator/tavo/docker/docker-compose.yml",)"
              R"("gcs_credentials_path":null,"backup_enabled":true,"telemetry_enabled":true,)"
              R"("mysql_host":"127.0.0.1","mysql_port":3306,"mysql_user":"root",)"
              R"("mysql_password":"","auto_update_enabled":true,"release_channel":"stable",)"
              R"("deployment_mode":"docker","jars_dir":null,"jres_dir":null,)"
              R"("native_logs_dir":null,"tavo_data_path":null,"daemon":null,)"
              R"("lan":{"enabled":false,"path":"","binlog_enabled":false}})");
    EXPECT_FALSE(fs::exists(config::config_file_path()));
    EXPECT_EQ(answer_json(call_text(get_deployment_mode, "get_deployment_mode")), "Docker");
}

TEST_F(ConfigCommands, SavedRecordsReadBackAsSent) {
    // An empty object is the default record, its Compose path from the home directory now.
    ASSERT_TRUE(save({{"config", Json::object()}}).has_value());
    EXPECT_EQ(*config::load_config(), config::default_config());

    Json edited = answer_json(call_text(get_config, "get_config"));
    edited["hospital_code"] = "HSP-01";
    edited["server_ip"] = "fd00::5";
    edited["mysql_password"] = "p\"w'd = [x]";
    edited["deployment_mode"] = "native";
    edited["daemon"] = {{"port", 8088},
                        {"api_key", "k"},
                        {"backup_schedule", {{"enabled", true}, {"backup_time", nullptr}}},
                        {"telemetry_interval_minutes", 0}};
    edited["not_a_key"] = "ignored";
    ASSERT_EQ(save({{"config", edited}}), encode_unit());
    edited.erase("not_a_key");
    // A schedule without a daily time stays without one; its other values take their defaults.
    edited["daemon"]["backup_schedule"] = {{"enabled", true},
                                           {"interval_hours", 24},
                                           {"backup_type", "full"},
                                           {"backup_time", nullptr}};
    EXPECT_EQ(answer_json(call_text(get_config, "get_config")), edited);
    EXPECT_EQ(answer_json(call_text(get_deployment_mode, "get_deployment_mode")), "Native");
    EXPECT_EQ(file_text().find("not_a_key"), std::string::npos);

    // Fed back unchanged, the answer writes the same file.
    const std::string before = file_text();
    ASSERT_TRUE(save({{"config", answer_json(call_text(get_config, "get_config"))}}).has_value());
    EXPECT_EQ(file_text(), before);

    // A daemon table without a schedule gets the default one, with its daily time.
    edited["daemon"].erase("backup_schedule");
    ASSERT_TRUE(save({{"config", edited}}).has_value());
    EXPECT_EQ(config::load_config()->daemon->backup_schedule.backup_time, "02:00");
}

TEST_F(ConfigCommands, UndecodableRecordsAreRefusedAndWriteNothing) {
    ASSERT_TRUE(save({{"config", {{"hospital_code", "H1"}}}}).has_value());
    const std::string before = file_text();
    struct Case {
        std::string_view config;
        std::string_view reason;
    };
    for (const Case& c : {
             Case{R"({"mysql_port": 70000})", "invalid value: integer `70000`, expected u16"},
             Case{R"({"mysql_port": 3306.5})",
                  "invalid type: floating point `3306.5`, expected u16"},
             Case{R"({"mysql_port": "3306"})", "invalid type: string \"3306\", expected u16"},
             // An emptied number field sends null.
             Case{R"({"mysql_port": null})", "invalid type: null, expected u16"},
             Case{R"({"daemon": {"port": null, "api_key": "secret"}})",
                  "invalid type: null, expected u16"},
             Case{R"({"deployment_mode": "Docker"})",
                  "unknown variant `Docker`, expected `docker` or `native`"},
             // The password's value stays out of the text.
             Case{R"({"mysql_password": 12345})", "invalid type: integer, expected a string"},
         }) {
        SCOPED_TRACE(std::string(c.config));
        const auto answer = save({{"config", Json::parse(c.config)}});
        ASSERT_FALSE(answer.has_value());
        EXPECT_EQ(answer.error(),
                  "invalid args `config` for command `save_config`: " + std::string(c.reason));
        EXPECT_EQ(file_text(), before);
    }
    EXPECT_EQ(call_text(save_config, "save_config", "{}").error(),
              "invalid args `config` for command `save_config`: command save_config missing "
              "required key config");
}

TEST_F(ConfigCommands, ValuesOtherStepsWouldRefuseAreRefusedBeforeWriting) {
    // No hospital code stored yet, so that a new one is checked.
    ASSERT_TRUE(save({{"config", {{"mysql_user", "tavo"}}}}).has_value());
    const std::string before = file_text();
    const Json schedule_without_time = {
        {"enabled", true}, {"interval_hours", 0}, {"backup_time", nullptr}};
    struct Case {
        Json config;
        std::string_view text;
    };
    for (const Case& c : {
             Case{{{"server_ip", "hospital.lan"}},
                  "Validation failed: Server IP must be an IPv4 or IPv6 address such as "
                  "192.168.1.20, not \"hospital.lan\""},
             Case{{{"server_ip", "10.0.0.5\nserver {"}},
                  "Validation failed: Server IP must be an IPv4 or IPv6 address such as "
                  "192.168.1.20, not \"10.0.0.5\\nserver {\""},
             Case{{{"hospital_code", "../H1"}},
                  "Validation failed: Hospital code \"../H1\" cannot be used: it must not start "
                  "with \".\", be of the form __name__, or hold \"/\", \"\\\" or a control "
                  "character"},
             Case{{{"hospital_code", "__H1__"}}, ""},
             Case{{{"hospital_code", "H\\1"}}, ""},
             Case{{{"hospital_code", "H\t1"}}, ""},
             Case{{{"mysql_port", 0}}, "Validation failed: MySQL port must be between 1 and 65535"},
             Case{{{"daemon", {{"port", 0}}}},
                  "Validation failed: API port must be between 1 and 65535"},
             Case{{{"daemon", {{"backup_schedule", {{"backup_time", "24:00"}}}}}},
                  "Validation failed: Backup time must be HH:MM (00:00 to 23:59), not \"24:00\""},
             Case{{{"daemon", {{"backup_schedule", {{"backup_time", ""}}}}}}, ""},
             Case{{{"daemon", {{"backup_schedule", schedule_without_time}}}},
                  "Validation failed: Scheduled backups need a backup time or a fallback "
                  "interval of at least 1 hour"},
             Case{{{"daemon", {{"backup_schedule", {{"backup_type", "weekly"}}}}}},
                  "Validation failed: Backup type must be \"full\" or \"partial\", not "
                  "\"weekly\""},
         }) {
        SCOPED_TRACE(c.config.dump());
        const auto answer = save({{"config", c.config}});
        ASSERT_FALSE(answer.has_value());
        if (!c.text.empty()) {
            EXPECT_EQ(answer.error(), c.text);
        }
        EXPECT_EQ(file_text(), before);
    }
    for (const Json& accepted : {
             Json{{"server_ip", ""}, {"hospital_code", ""}},
             Json{{"daemon", {{"backup_schedule", {{"enabled", false}, {"interval_hours", 0}}}}}},
             Json{{"daemon",
                   {{"backup_schedule", {{"interval_hours", 0}, {"backup_time", "7:5"}}}}}},
             // Last: once stored, the code stays.
             Json{{"server_ip", "192.168.1.20"}, {"hospital_code", "HSP-01 North"}},
         }) {
        EXPECT_TRUE(save({{"config", accepted}}).has_value()) << accepted.dump();
    }
}

// The code names the hospital's cloud documents and backups: set once, it stays, whether the page
// sends the record it loaded or the whole record alone. Other edits of the same save are kept out.
TEST_F(ConfigCommands, AStoredHospitalCodeCannotBeChanged) {
    const Json empty = answer_json(call_text(get_config, "get_config"));
    Json with_code = empty;
    with_code["hospital_code"] = "HSP01";
    ASSERT_EQ(save({{"config", with_code}, {"base", empty}}), encode_unit());
    const std::string before = file_text();
    struct Case {
        std::string_view code;
        bool with_base;
    };
    for (const Case& c :
         {Case{"HSP02", true}, Case{"HSP02", false}, Case{"", true}, Case{"", false}}) {
        SCOPED_TRACE(std::string(c.code) + (c.with_base ? " with base" : " whole"));
        Json edited = with_code;
        edited["hospital_code"] = c.code;
        edited["mysql_user"] = "tavo";
        const auto answer = c.with_base ? save({{"config", edited}, {"base", with_code}})
                                        : save({{"config", edited}});
        ASSERT_FALSE(answer.has_value());
        EXPECT_EQ(answer.error(),
                  "Validation failed: Hospital code is already set to \"HSP01\" and cannot be "
                  "changed");
        EXPECT_EQ(file_text(), before);
    }
    // A page that loaded the record before the code was stored leaves it as it is.
    Json edited = empty;
    edited["mysql_user"] = "tavo";
    ASSERT_EQ(save({{"config", edited}, {"base", empty}}), encode_unit());
    EXPECT_EQ(config::load_config()->hospital_code, "HSP01");
    EXPECT_EQ(config::load_config()->mysql_user, "tavo");
}

// A value stored before (by hand, or by an older version) does not block saving other edits.
TEST_F(ConfigCommands, OnlyValuesTheSaveBringsInAreChecked) {
    write_file("server_ip = \"hospital.lan\"\nmysql_port = 0\n");
    Json config = answer_json(call_text(get_config, "get_config"));
    const Json base = config;
    config["mysql_user"] = "tavo";
    ASSERT_EQ(save({{"config", config}, {"base", base}}), encode_unit());
    ASSERT_EQ(save({{"config", config}}), encode_unit());
    EXPECT_EQ(config::load_config()->mysql_user, "tavo");
    EXPECT_EQ(config::load_config()->server_ip, "hospital.lan");
}

TEST_F(ConfigCommands, BrokenFilesFailTheReadersAndAreReplacedByAWholeSave) {
    write_file("hospital_code = [\n");
    const auto read = call_text(get_config, "get_config");
    ASSERT_FALSE(read.has_value());
    EXPECT_TRUE(read.error().starts_with("Invalid configuration: Failed to parse config: "))
        << read.error();
    EXPECT_EQ(call_text(get_deployment_mode, "get_deployment_mode").error(), read.error());

    const Json config = {{"hospital_code", "H1"}};
    ASSERT_TRUE(save({{"config", config}, {"base", config}}).has_value());
    EXPECT_EQ(config::load_config()->hospital_code, "H1");
}

// The page sends the record as it loaded it beside the edited one, so a change another front end
// stored in between survives: here the daemon changes the schedule while the page saves.
TEST_F(ConfigCommands, SaveAndScheduleChangeAtOnceLoseNeitherWrite) {
    ASSERT_TRUE(save({{"config", {{"hospital_code", "H1"}}}}).has_value());
    const Json base = answer_json(call_text(get_config, "get_config"));
    constexpr int k_rounds = 40;
    for (int round = 1; round <= k_rounds; ++round) {
        Json edited = base;
        edited["mysql_host"] = "db" + std::to_string(round);
        std::barrier start(2);
        std::thread daemon([&] {
            start.arrive_and_wait();
            ASSERT_OK(config::change_backup_schedule(
                {.interval_hours = static_cast<std::uint32_t>(round)}));
        });
        start.arrive_and_wait();
        const auto saved = save({{"config", edited}, {"base", base}});
        daemon.join();
        ASSERT_TRUE(saved.has_value()) << saved.error();
        const auto stored = config::load_config();
        ASSERT_OK(stored);
        ASSERT_EQ(stored->mysql_host, "db" + std::to_string(round));
        ASSERT_EQ(config::backup_schedule_in_effect(*stored).interval_hours, round) << round;
    }
}

// The window in an ordinary account on a new machine, where the configuration directory is
// missing or root's: with no way to root's rights here (neither pkexec nor sudo), the save says
// in one sentence what to run, never the system's "Permission denied", and writes nothing.
TEST_F(ConfigCommands, AFolderThisAccountCannotWriteIsPreparedOrNamedWhatToRun) {
    const testutil::TempDir work;
    fs::permissions(work.path(), fs::perms(0755));
    const fs::path runner = work.path() / "command_runner";
    fs::copy_file(COMMAND_RUNNER, runner);
    const auto save_as_nobody = [&runner] {
        const auto ran = infra::run_process(
            {.argv = {infra::find_program("setpriv").value(), "--reuid=65534", "--regid=65534",
                      "--clear-groups", "--", runner.string(), "save_config",
                      R"({"config":{"server_ip":"10.0.0.9","mysql_password":"pw"}})"},
             .env = {{"PATH", "/nonexistent"}, {"HOME", "/nonexistent"}}},
            std::chrono::minutes(1));
        EXPECT_TRUE(ran && ran->success()) << (ran ? ran->err : "not run");
        return ran ? ran->out : "";
    };
    const std::string refused =
        "error This account (nobody) cannot write the configuration folder "
        "/usr/local/etc/tavo-corlen and cannot get administrator rights: an administrator "
        "prepares the folder (sudo " +
        runner.string() +
        " service share-config) and adds this account to the group tavo-corlen (sudo usermod -aG "
        "tavo-corlen nobody), then this account logs in again.";
    EXPECT_EQ(save_as_nobody(), refused);
    EXPECT_FALSE(fs::exists(config::config_dir()));

    // Root's folder from before, as `mkdir` as root leaves it.
    fs::create_directories(config::config_dir());
    fs::permissions(config::config_dir(), fs::perms(0755));
    EXPECT_EQ(save_as_nobody(), refused);
    EXPECT_EQ(file_text(), "(no file)");
}

// A configuration root wrote by hand (mode 0600) in a folder this account may write: the reads at
// the window's start say in one sentence how to share it, asking for no rights; a save asks for
// them to share it, and without them says what to run. Never the system's "Permission denied".
TEST_F(ConfigCommands, AFileThisAccountCannotReadIsNamedWithWhatToRun) {
    write_file("hospital_code = \"H1\"\nmysql_password = \"pw\"\n");
    ::chmod(config::config_file_path().c_str(), 0600);
    ASSERT_EQ(::chown(config::config_dir().c_str(), 65534, 65534), 0);
    const testutil::PersonsWindow window(testutil::PersonsWindow::Rights::none);
    const std::string file = config::config_file_path().string();
    const std::string program = window.runner().string();
    const std::string what_works =
        "an administrator prepares the folder (sudo " + program +
        " service share-config) and adds this account to the group tavo-corlen (sudo usermod -aG "
        "tavo-corlen nobody), then this account logs in again.";
    const std::string to_share =
        "This account (nobody) cannot read the configuration file " + file + ": " + what_works;
    EXPECT_EQ(window.call("get_config"), "error " + to_share);
    EXPECT_EQ(window.call("get_deployment_mode"), "error " + to_share);
    // The screens that read it on their way to other work say the same.
    for (const char* command : {"get_services", "get_alerts", "get_messages"}) {
        EXPECT_EQ(window.call(command), "error " + to_share) << command;
    }
    const std::string status = window.call("get_daemon_status");
    ASSERT_TRUE(status.starts_with("answer ")) << status;
    const std::string detail = Json::parse(status.substr(7))["service_detail"];
    EXPECT_EQ(detail, to_share + "\nService not installed.");

    EXPECT_EQ(window.call("save_config", R"({"config":{"server_ip":"10.0.0.9"}})"),
              "error This account (nobody) cannot read the configuration file " + file +
                  " and cannot get administrator rights: " + what_works);
    EXPECT_EQ(file_text(), "hospital_code = \"H1\"\nmysql_password = \"pw\"\n");
}

// The key file picked on a new machine, before the configuration folder exists: the folder is
// prepared as the first save prepares it, so without root's rights the same sentence.
TEST_F(ConfigCommands, AKeyImportedOnANewMachinePreparesTheFolderFirst) {
    const testutil::PersonsWindow window(testutil::PersonsWindow::Rights::none);
    const testutil::TempDir picked;
    fs::permissions(picked.path(), fs::perms(0755));
    const fs::path key = picked.path() / "key.json";
    std::ofstream(key) << R"({"type":"service_account","project_id":"p"})";
    const std::string refused =
        "error This account (nobody) cannot write the configuration folder " +
        config::config_dir().string() +
        " and cannot get administrator rights: an administrator prepares the folder (sudo " +
        window.runner().string() +
        " service share-config) and adds this account to the group tavo-corlen (sudo usermod -aG "
        "tavo-corlen nobody), then this account logs in again.";
    EXPECT_EQ(window.call("import_credentials_file", Json{{"sourcePath", key}}.dump()), refused);
    EXPECT_EQ(
        window.call("save_credentials_content",
                    Json{{"content", R"({"type":"service_account","project_id":"p"})"}}.dump()),
        refused);
    EXPECT_FALSE(fs::exists(config::config_dir()));
}

}  // namespace
}  // namespace corlen::commands
