#include "config/config.hpp"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "config/history_file.hpp"
#include "config/paths.hpp"
#include "config/records.hpp"
#include "infra/file_lock.hpp"
#include "infra/json.hpp"
#include "support/child.hpp"
#include "support/expected.hpp"

namespace corlen::config {
namespace {

using nlohmann::ordered_json;

class ConfigFileTest : public ::testing::Test {
  protected:
    // Each test runs in a fresh namespace with an empty tmpfs on the configuration directory.
    void SetUp() override { setenv("HOME", "/home/operator", 1); }
    void write_file(std::string_view text) {
        std::filesystem::create_directories(config_dir());
        std::ofstream(config_file_path(), std::ios::binary) << text;
    }
};

// Every field away from its default, with strings that need escaping.
CorlenConfig awkward_config() {
    CorlenConfig config = default_config();
    config.hospital_code = "HSP-001";
    config.server_ip = "10.0.0.5";
    config.docker_compose_path = "/srv/tavo dir/docker-compose.yml";
    config.gcs_credentials_path = "";
    config.backup_enabled = false;
    config.telemetry_enabled = false;
    config.mysql_host = "db.local";
    config.mysql_port = 65535;
    config.mysql_user = "admin";
    config.mysql_password = "p\"a\\s's\n\tw\x01rd \u00e9\u2603 = [x] # not a comment";
    config.auto_update_enabled = false;
    config.release_channel = "beta";
    config.deployment_mode = DeploymentMode::native;
    config.jars_dir = "/opt/jars";
    config.jres_dir = "";
    config.native_logs_dir = "/var/log/tavo";
    config.tavo_data_path = "C:\\data";
    // The lowest port a writer takes (0 is refused by the configuration's rules).
    config.daemon = DaemonConfig{.port = 1,
                                 .api_key = "key\"with'quotes",
                                 .backup_schedule = {false, 4294967295U, "partial", std::nullopt},
                                 .telemetry_interval_minutes = 1};
    config.lan = {true, "/Volumes/share \"x\"", true};
    return config;
}

TEST_F(ConfigFileTest, MissingFileGivesDefaultsAndCreatesNothing) {
    const auto loaded = load_config();
    ASSERT_OK(loaded);
    EXPECT_EQ(*loaded, default_config());
    EXPECT_EQ(loaded->docker_compose_path, "/home/operator/tavo/docker/docker-compose.yml");
    EXPECT_FALSE(loaded->daemon.has_value());
    EXPECT_TRUE(std::filesystem::is_empty(config_dir()));
}

TEST_F(ConfigFileTest, RoundTripOfEveryFieldWithAwkwardStrings) {
    const CorlenConfig config = awkward_config();
    ASSERT_OK(write_config(config));
    const auto loaded = load_config();
    ASSERT_OK(loaded);
    EXPECT_EQ(*loaded, config);

    struct stat info {};
    ASSERT_EQ(stat(config_file_path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600U) << "the file holds the MySQL password and API key";

    const auto from_json = config_from_json(config_to_json(config));
    ASSERT_OK(from_json);
    EXPECT_EQ(*from_json, config);
}

TEST_F(ConfigFileTest, FileLayoutHasFixedKeyOrder) {
    CorlenConfig config = default_config();
    config.gcs_credentials_path = "/k.json";
    config.daemon = default_daemon_config();
    EXPECT_EQ(config_to_toml(config),
              "hospital_code = \"\"\n"
              "server_ip = \"\"\n"
              "docker_compose_path = \"/home/operator/tavo/docker/docker-compose.yml\"\n"
              "gcs_credentials_path = \"/k.json\"\n"
              "backup_enabled = true\n"
              "telemetry_enabled = true\n"
              "mysql_host = \"127.0.0.1\"\n"
              "mysql_port = 3306\n"
              "mysql_user = \"root\"\n"
              "mysql_password = \"\"\n"
              "auto_update_enabled = true\n"
              "release_channel = \"stable\"\n"
              "deployment_mode = \"docker\"\n"
              "\n"
              "[daemon]\n"
              "port = 9090\n"
              "api_key = \"\"\n"
              "telemetry_interval_minutes = 15\n"
              "\n"
              "[daemon.backup_schedule]\n"
              "enabled = true\n"
              "interval_hours = 24\n"
              "backup_type = \"full\"\n"
              "backup_time = \"02:00\"\n"
              "\n"
              "[lan]\n"
              "enabled = false\n"
              "path = \"\"\n"
              "binlog_enabled = false\n");
    config.daemon.reset();
    const std::string without_daemon = config_to_toml(config);
    EXPECT_EQ(without_daemon.find("[daemon"), std::string::npos);
}

TEST_F(ConfigFileTest, ReadingRulesApplyDefaultsKeyByKey) {
    const CorlenConfig defaults = default_config();
    const struct {
        std::string_view text;
        CorlenConfig expected;
    } cases[] = {
        {"", defaults},
        {"# only a comment\n\n", defaults},
        {"hospital_code = \"H1\"\n",
         [&] {
             auto c = defaults;
             c.hospital_code = "H1";
             return c;
         }()},
        {"[daemon]\n",
         [&] {
             auto c = defaults;
             c.daemon = default_daemon_config();
             return c;
         }()},
        {"[daemon]\napi_key = \"k\"\n",
         [&] {
             auto c = defaults;
             c.daemon = default_daemon_config();
             c.daemon->api_key = "k";
             return c;
         }()},
        {"[daemon.backup_schedule]\nenabled = false\n",
         [&] {
             auto c = defaults;
             c.daemon = default_daemon_config();
             c.daemon->backup_schedule = {false, 24, "full", std::nullopt};
             return c;
         }()},
        // Unknown keys and tables, and other capitals, are ignored.
        {"Hospital_Code = \"x\"\nextra = 1\n[unknown]\na = 1\n[lan]\nenabled = true\nmore = 2\n"
         "[daemon]\nnew_key = \"v\"\n",
         [&] {
             auto c = defaults;
             c.lan.enabled = true;
             c.daemon = default_daemon_config();
             return c;
         }()},
        {"jars_dir = \"\"\ngcs_credentials_path = \"\"\n",
         [&] {
             auto c = defaults;
             c.jars_dir = "";
             c.gcs_credentials_path = "";
             return c;
         }()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text));
        const auto parsed = parse_config_toml(c.text);
        ASSERT_OK(parsed);
        EXPECT_EQ(*parsed, c.expected);
    }
    EXPECT_EQ(default_jars_dir(*parse_config_toml("jars_dir = \"\"\n")), "");
    EXPECT_EQ(default_jars_dir(defaults), "/opt/tavo/jars");
    EXPECT_EQ(default_jres_dir(defaults), "/opt/tavo/jres");
    EXPECT_EQ(default_native_logs_dir(defaults), "/opt/tavo/logs");
}

// What the reader ignores is named, in the file's order, so a misspelt key does not go unseen.
TEST_F(ConfigFileTest, UnknownKeysAreNamed) {
    const struct {
        std::string text;
        std::vector<std::string> unknown;
    } cases[] = {
        {"", {}},
        {"hospital_code = \"H\"\n[daemon]\napi_key = \"k\"\n[daemon.backup_schedule]\n"
         "enabled = true\n[lan]\npath = \"/x\"\n",
         {}},
        {"api-key = \"k\"\nHospital_Code = \"x\"\n", {"api-key", "Hospital_Code"}},
        {"[deamon]\nport = 1\n[daemon]\napikey = \"k\"\n[daemon.backup_schedule]\nat = 1\n"
         "[daemon.extra]\n[lan]\nmore = 2\n",
         {"[deamon]", "daemon.apikey", "daemon.backup_schedule.at", "[daemon.extra]", "lan.more"}},
        {"x = { y = 1 }\n[[list]]\na = 1\n", {"[x]", "[[list]]"}},
        {"\"two words\" = 1\n\"\\u0007\" = 2\n" + std::string(70, 'k') + " = 3\n",
         {"\"two words\"", "\"\\u0007\"", std::string(64, 'k') + "…"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        write_file(c.text);
        const auto reading = read_config_file();
        ASSERT_OK(reading);
        EXPECT_EQ(reading->unknown_keys, c.unknown);
    }
    std::vector<std::string> many;
    for (int i = 0; i < 22; ++i) {
        many.push_back("k" + std::to_string(i));
    }
    EXPECT_EQ(unknown_keys_text(many),
              "Unknown keys in /usr/local/etc/tavo-corlen/corlen.toml are ignored, so the settings "
              "they may be meant for keep their defaults: k0, k1, k2, k3, k4, k5, k6, k7, k8, k9, "
              "k10, k11, k12, k13, k14, k15, k16, k17, k18, k19 and 2 more");
    EXPECT_EQ(unknown_keys_text({}), "");
}

TEST_F(ConfigFileTest, FaultsOfTheWholeFile) {
    const struct {
        std::string_view text;
        std::string_view reason;  // must appear in the error text
    } cases[] = {
        {"mysql_port = \"3306\"\n", "invalid type: string \"3306\", expected u16"},
        {"mysql_port = 65536\n", "invalid value: integer `65536`, expected u16"},
        {"mysql_port = -1\n", "invalid value: integer `-1`, expected u16"},
        {"deployment_mode = \"Docker\"\n",
         "unknown variant `Docker`, expected `docker` or `native`"},
        {"deployment_mode = 1\n", "wanted string or table"},
        {"backup_enabled = \"yes\"\n", "invalid type: string \"yes\", expected a boolean"},
        {"hospital_code = 5\n", "invalid type: integer `5`, expected a string"},
        {"[daemon]\ntelemetry_interval_minutes = 4294967296\n", "expected u32"},
        {"[daemon]\nport = 1.5\n", "invalid type: floating point `1.5`, expected u16"},
        {"daemon = 3\n", "invalid type: integer `3`, expected struct DaemonConfig"},
        {"lan = [1]\n", "invalid type: sequence, expected struct LanConfig"},
        {"hospital_code = \"a\"\nhospital_code = \"b\"\n", ""},
        {"this is not toml", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text));
        const auto parsed = parse_config_toml(c.text);
        ASSERT_FALSE(parsed.has_value());
        ASSERT_TRUE(parsed.error().is<error::InvalidConfig>());
        const std::string text = app_error_display(parsed.error());
        EXPECT_TRUE(text.starts_with("Invalid configuration: Failed to parse config: ")) << text;
        EXPECT_NE(text.find(c.reason), std::string::npos) << text;
    }
    const auto positioned = parse_config_toml("hospital_code = \"H\"\nmysql_port = \"3306\"\n");
    EXPECT_NE(app_error_display(positioned.error())
                  .find("TOML parse error at line 2, column 14\n  |\n2 | mysql_port = \"3306\"\n"),
              std::string::npos)
        << app_error_display(positioned.error());
}

// No value of the password or the API key may appear in a fault text, whatever form the file
// gives it and wherever the fault lies; the position is still reported.
TEST_F(ConfigFileTest, FaultTextsNeverShowSecrets) {
    const struct {
        std::string_view label;
        std::string_view text;
        std::string_view where;   // the position report
        std::string_view reason;  // what the fault text still says
    } cases[] = {
        {"integer password", "mysql_password = 987654321\n", "line 1, column 18",
         "invalid type: integer, expected a string"},
        {"floating point password", "mysql_password = 98765.4321\n", "line 1, column 18",
         "invalid type: floating point, expected a string"},
        {"password beyond 64 bits", "mysql_password = 98765432109876543210\n", "line 1",
         "Error while parsing"},
        {"password as a date", "mysql_password = 9876-54-32\n", "line 1", "Error while parsing"},
        {"key with a bad value", "[daemon]\napi_key = 42s3cr3t\n", "line 2", "Error while parsing"},
        {"key as a sequence", "[daemon]\napi_key = [\"s3cr3t\", 987654321]\n", "line 2",
         "invalid type: sequence, expected a string"},
        {"inline table", "daemon = { api_key = \"s3cr3t\", port = 70000 }\n", "line 1",
         "invalid value: integer, expected u16"},
        {"quoted key and literal string", "daemon = { 'api_key' = 's3cr3t', port = -1 }\n",
         "line 1", "invalid value: integer, expected u16"},
        {"escaped key", "[daemon]\n\"api\\u005Fkey\" = 's3cr3t' port = 1\n", "line 2",
         "Error while parsing"},
        {"dotted key", "daemon.\"api_key\" = [\"s3cr3t\"]\n", "line 1",
         "invalid type: sequence, expected a string"},
        {"two keys on one line", "mysql_password = \"s3cr3t\" mysql_port = 1\n", "line 1",
         "Error while parsing"},
        {"unterminated string", "mysql_password = \"s3cr3t\nhospital_code = \"H\"\n", "line 1",
         "Error while parsing"},
        {"continuation of a multi-line string", "mysql_password = \"\"\"first\ns3cr3t\"\"\" x\n",
         "line 2", "Error while parsing"},
        {"multi-line literal string", "mysql_password = '''\ns3cr3t\n987654321'''\nx\n", "line 4",
         "Error while parsing"},
        {"fault on the line after", "mysql_password = \"s3cr3t\"\nmysql_port = \"3306\"\n",
         "line 2", "invalid type: string, expected u16"},
        {"duplicate key", "mysql_password = \"s3cr3t0\"\nmysql_password = \"s3cr3t\"\n", "line 2",
         "Error while parsing"},
        {"other case", "API_KEY = \"s3cr3t\" x\n", "line 1", "Error while parsing"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto refused = parse_config_toml(c.text);
        ASSERT_FALSE(refused.has_value());
        const std::string text = app_error_display(refused.error());
        for (const std::string_view secret : {"s3cr3t", "98765", "4321", "9876-"}) {
            EXPECT_EQ(text.find(secret), std::string::npos) << text;
        }
        EXPECT_TRUE(
            text.starts_with("Invalid configuration: Failed to parse config: TOML parse error at " +
                             std::string(c.where)))
            << text;
        EXPECT_NE(text.find(c.reason), std::string::npos) << text;
    }

    // The JSON form of the record is held to the same rule.
    auto json = infra::parse_json_strict(R"({"mysql_password": 987654321})");
    ASSERT_OK(json);
    EXPECT_EQ(app_error_display(config_from_json(*json).error()),
              "JSON error: invalid type: integer, expected a string");
    json = infra::parse_json_strict(R"({"daemon": {"api_key": "k", "port": 987654321}})");
    ASSERT_OK(json);
    EXPECT_EQ(app_error_display(config_from_json(*json).error()),
              "JSON error: invalid value: integer, expected u16");
}

TEST_F(ConfigFileTest, UnreadableFilesAreIoErrors) {
    write_file("hospital_code = \"caf\xE9\"\n");
    auto loaded = load_config();
    ASSERT_FALSE(loaded.has_value());
    EXPECT_TRUE(loaded.error().is<error::Io>()) << debug_string(loaded.error());

    std::filesystem::remove(config_file_path());
    std::filesystem::create_directory(config_file_path());
    loaded = load_config();
    ASSERT_FALSE(loaded.has_value());
    EXPECT_TRUE(loaded.error().is<error::Io>()) << debug_string(loaded.error());
}

// The program's own state files are read only when they are regular files: a FIFO would block
// every command and a link to a device would be read without end.
TEST_F(ConfigFileTest, StateFilesThatAreNotRegularFilesAreRefused) {
    std::filesystem::create_directories(config_dir());
    const auto outcome = [](auto load) {
        return testutil::run_bounded([&] {
            const auto loaded = load();
            return loaded ? std::string("loaded") : app_error_display(loaded.error());
        });
    };
    const struct {
        std::string_view file;
        std::function<std::string()> read;
    } readers[] = {
        {"corlen.toml", [&] { return outcome(load_config); }},
        {"backups.toml",
         [&] {
             return outcome([] {
                 return load_history_file<BackupHistory>(config_dir() / "backups.toml",
                                                         parse_backup_history, "");
             });
         }},
    };
    for (const auto& reader : readers) {
        const auto path = config_dir() / reader.file;
        SCOPED_TRACE(path.string());
        std::filesystem::remove(path);
        EXPECT_EQ(reader.read(), "loaded") << "a missing file keeps its meaning";
        ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
        EXPECT_EQ(reader.read(),
                  "File operation failed: " + path.string() + ": not a regular file");
        std::filesystem::remove(path);
        std::filesystem::create_symlink("/dev/zero", path);
        EXPECT_EQ(reader.read(),
                  "File operation failed: " + path.string() + ": not a regular file");
        std::filesystem::remove(path);
    }
}

TEST_F(ConfigFileTest, FailedWriteLeavesExistingFile) {
    write_file("hospital_code = \"KEEP\"\n");
    const auto written = [] {
        const testutil::ReadOnlyDir read_only(config_dir());
        return write_config(awkward_config());
    }();
    ASSERT_FALSE(written.has_value());
    EXPECT_TRUE(written.error().is<error::Io>());
    EXPECT_EQ(testutil::read_file(config_file_path()), "hospital_code = \"KEEP\"\n");
}

TEST_F(ConfigFileTest, UpdateEditsTheStoredRecordOrWritesNothing) {
    write_file("hospital_code = \"H1\"\n");
    const auto updated = update_config([](CorlenConfig& config) -> error::Result<void> {
        config.server_ip = "10.0.0.9";
        return {};
    });
    ASSERT_OK(updated);
    EXPECT_EQ(updated->hospital_code, "H1");
    EXPECT_EQ(*load_config(), *updated);

    const std::string before = testutil::read_file(config_file_path());
    const auto refused = update_config([](CorlenConfig& config) -> error::Result<void> {
        config.server_ip = "lost";
        return std::unexpected(error::Validation{"no"});
    });
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(error::app_error_display(refused.error()), "Validation failed: no");
    EXPECT_EQ(testutil::read_file(config_file_path()), before);

    write_file("hospital_code = [\n");
    bool called = false;
    const auto unreadable = update_config([&](CorlenConfig&) -> error::Result<void> {
        called = true;
        return {};
    });
    ASSERT_FALSE(unreadable.has_value());
    EXPECT_TRUE(unreadable.error().is<error::InvalidConfig>());
    EXPECT_FALSE(called);
    EXPECT_EQ(testutil::read_file(config_file_path()), "hospital_code = [\n");
}

TEST_F(ConfigFileTest, ScheduleChangeKeepsWhatItIsNotGiven) {
    CorlenConfig config = awkward_config();
    config.daemon->backup_schedule.backup_time = "03:30";
    ASSERT_OK(write_config(config));
    const auto changed = change_backup_schedule({.interval_hours = 0U, .backup_type = "full"});
    ASSERT_OK(changed);
    EXPECT_EQ(*changed, (BackupSchedule{false, 0, "full", "03:30"}));
    config.daemon->backup_schedule = *changed;
    EXPECT_EQ(*load_config(), config);

    // Without a daemon table: the default table, changed.
    config.daemon.reset();
    ASSERT_OK(write_config(config));
    ASSERT_OK(change_backup_schedule({.enabled = false}));
    DaemonConfig expected = default_daemon_config();
    expected.backup_schedule.enabled = false;
    EXPECT_EQ(load_config()->daemon, expected);
    EXPECT_EQ(backup_schedule_in_effect(default_config()), default_backup_schedule());
}

TEST_F(ConfigFileTest, RewriteReplacesEvenAFileThatNoLongerReads) {
    write_file("hospital_code = [\n");
    std::optional<CorlenConfig> seen = default_config();
    const auto written = rewrite_config([&](const std::optional<CorlenConfig>& stored) {
        seen = stored;
        CorlenConfig config = default_config();
        config.hospital_code = "NEW";
        return error::Result<CorlenConfig>(config);
    });
    ASSERT_OK(written);
    EXPECT_FALSE(seen.has_value());
    EXPECT_EQ(load_config()->hospital_code, "NEW");

    const std::string before = testutil::read_file(config_file_path());
    const auto refused = rewrite_config([&](const std::optional<CorlenConfig>& stored) {
        seen = stored;
        return error::Result<CorlenConfig>(std::unexpected(error::Validation{"no"}));
    });
    ASSERT_FALSE(refused.has_value());
    ASSERT_TRUE(seen.has_value());
    EXPECT_EQ(seen->hospital_code, "NEW");
    EXPECT_EQ(testutil::read_file(config_file_path()), before);
}

TEST(ApplyEditsTest, OnlyEditedValuesReplaceStoredOnes) {
    CorlenConfig base = awkward_config();
    CorlenConfig stored = base;
    // Another writer changed these after `base` was read.
    stored.daemon->backup_schedule.interval_hours = 12;
    stored.server_ip = "10.0.0.7";
    CorlenConfig edited = base;
    edited.mysql_host = "db2";
    edited.daemon->api_key = "new key";
    edited.lan.path = "/mnt/nas";

    CorlenConfig expected = stored;
    expected.mysql_host = "db2";
    expected.daemon->api_key = "new key";
    expected.lan.path = "/mnt/nas";
    EXPECT_EQ(apply_edits(stored, base, edited), expected);
    EXPECT_EQ(apply_edits(stored, base, base), stored) << "no edit, nothing replaced";

    // Both changed one value: the edit wins, as the person saved last.
    edited.server_ip = "10.0.0.8";
    EXPECT_EQ(apply_edits(stored, base, edited).server_ip, "10.0.0.8");
}

TEST(ApplyEditsTest, DaemonTableAppearsWithEditsOnWhatIsStored) {
    CorlenConfig base = default_config();
    CorlenConfig stored = base;
    CorlenConfig edited = base;
    edited.daemon = default_daemon_config();
    // The form's defaults only: the table is written, with the defaults.
    EXPECT_EQ(apply_edits(stored, base, edited).daemon, default_daemon_config());

    // A table another writer created meanwhile keeps its change beside the page's edit.
    stored.daemon = default_daemon_config();
    stored.daemon->backup_schedule.interval_hours = 6;
    edited.daemon->port = 9191;
    DaemonConfig expected = *stored.daemon;
    expected.port = 9191;
    EXPECT_EQ(apply_edits(stored, base, edited).daemon, expected);

    // A table the edit drops goes; one the page never had and does not send stays.
    base.daemon = default_daemon_config();
    edited.daemon.reset();
    EXPECT_FALSE(apply_edits(stored, base, edited).daemon.has_value());
    base.daemon.reset();
    EXPECT_EQ(apply_edits(stored, base, edited).daemon, stored.daemon);
}

TEST(BackupTimeTest, ReadsWhatTheSchedulerRuns) {
    struct Case {
        std::string_view text;
        std::optional<DailyTime> expected;
    };
    for (const Case& c : {Case{"02:00", DailyTime{2, 0}}, Case{"7:5", DailyTime{7, 5}},
                          Case{"23:59", DailyTime{23, 59}}, Case{"24:00", std::nullopt},
                          Case{"12:60", std::nullopt}, Case{"", std::nullopt},
                          Case{"noon", std::nullopt}, Case{"-1:00", std::nullopt}}) {
        SCOPED_TRACE(std::string(c.text));
        EXPECT_EQ(parse_backup_time(c.text), c.expected);
    }
}

TEST_F(ConfigFileTest, WritersWaitForTheLockHolder) {
    ASSERT_OK(write_config(default_config()));
    auto held = infra::FileLock::try_acquire(config_dir() / "corlen.toml.lock");
    ASSERT_OK(held);
    ASSERT_TRUE(held->has_value());
    CorlenConfig config = default_config();
    config.hospital_code = "LATER";
    auto writing = std::async(std::launch::async, [&] { return write_config(config); });
    EXPECT_EQ(writing.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    EXPECT_EQ(load_config()->hospital_code, "") << "not written while the lock is held";
    held->reset();
    ASSERT_OK(writing.get());
    EXPECT_EQ(load_config()->hospital_code, "LATER");
}

TEST(ConfigJsonTest, WrittenFormHasEveryKeyInOrder) {
    setenv("HOME", "/h", 1);
    CorlenConfig config = default_config();
    config.daemon = default_daemon_config();
    config.daemon->backup_schedule.backup_time.reset();
    EXPECT_EQ(
        config_to_json(config).dump(),
        R"({"hospital_code":"","server_ip":"","docker_compose_path":"/h/tavo/docker/docker-compose.yml",)"
        R"("gcs_credentials_path":null,"backup_enabled":true,"telemetry_enabled":true,)"
        R"("mysql_host":"127.0.0.1","mysql_port":3306,"mysql_user":"root","mysql_password":"",)"
        R"("auto_update_enabled":true,"release_channel":"stable","deployment_mode":"docker",)"
        R"("jars_dir":null,"jres_dir":null,"native_logs_dir":null,"tavo_data_path":null,)"
        R"("daemon":{"port":9090,"api_key":"","backup_schedule":{"enabled":true,)"
        R"("interval_hours":24,"backup_type":"full","backup_time":null},)"
        R"("telemetry_interval_minutes":15},)"
        R"("lan":{"enabled":false,"path":"","binlog_enabled":false}})");
}

// The record read from the JSON `text`.
error::Result<CorlenConfig> read_json_form(std::string_view text) {
    auto json = infra::parse_json_strict(text);
    EXPECT_TRUE(json.has_value());
    return config_from_json(*json);
}

TEST(ConfigJsonTest, ReadFormAcceptsNullOnlyForOptionalValues) {
    setenv("HOME", "/h", 1);
    auto read = read_json_form(R"({"daemon": null, "jars_dir": null, "hospital_code": "H"})");
    ASSERT_OK(read);
    EXPECT_FALSE(read->daemon.has_value());
    EXPECT_EQ(read->hospital_code, "H");

    read = read_json_form(
        R"({"daemon": {"backup_schedule": {"backup_time": null, "enabled": true}}})");
    ASSERT_OK(read);
    ASSERT_TRUE(read->daemon.has_value());
    EXPECT_FALSE(read->daemon->backup_schedule.backup_time.has_value());
    EXPECT_EQ(read->daemon->port, 9090);

    for (const std::string_view refused :
         {R"({"lan": null})", R"({"hospital_code": null})",
          R"({"daemon": {"backup_schedule": null}})", R"({"mysql_port": 70000})",
          R"({"backup_enabled": 1})", R"([1, 2])"}) {
        SCOPED_TRACE(std::string(refused));
        const auto failed = read_json_form(refused);
        ASSERT_FALSE(failed.has_value());
        EXPECT_TRUE(failed.error().is<error::Json>());
    }
    EXPECT_EQ(app_error_display(read_json_form(R"({"lan": null})").error()),
              "JSON error: invalid type: null, expected struct LanConfig");

    const auto duplicate = infra::parse_json_strict(R"({"a": {"b": 1, "b": 2}})");
    ASSERT_FALSE(duplicate.has_value());
    EXPECT_EQ(app_error_display(duplicate.error()), "JSON error: duplicate field `b`");
    EXPECT_OK(infra::parse_json_strict(R"([{"b": 1}, {"b": 2}])"));
}

TEST(ConfigJsonTest, RecordsMayBeArraysOfTheirValues) {
    setenv("HOME", "/h", 1);
    auto read = read_json_form(R"(["H1", "10.0.0.5"])");
    ASSERT_OK(read);
    CorlenConfig expected = default_config();
    expected.hospital_code = "H1";
    expected.server_ip = "10.0.0.5";
    EXPECT_EQ(*read, expected);

    // Nested records too; a schedule cut short has no daily time.
    read = read_json_form(R"({"daemon": [8088, "k", [false, 6]], "lan": [true, "/mnt"]})");
    ASSERT_OK(read);
    EXPECT_EQ(read->daemon, (DaemonConfig{8088, "k", {false, 6, "full", std::nullopt}, 15}));
    EXPECT_EQ(read->lan, (LanConfig{true, "/mnt", false}));

    // Every value in order reads as the object does.
    CorlenConfig full = default_config();
    full.daemon = default_daemon_config();
    ordered_json values = ordered_json::array();
    const ordered_json object = config_to_json(full);
    for (const auto& [key, value] : object.items()) {
        values.push_back(value);
    }
    read = config_from_json(values);
    ASSERT_OK(read);
    EXPECT_EQ(*read, full);

    for (const auto& [text, reason] :
         std::initializer_list<std::pair<std::string_view, std::string_view>>{
             {R"({"lan": [true, "/mnt", false, 1]})",
              "JSON error: invalid length 4, expected struct LanConfig with 3 elements"},
             {R"({"daemon": [1, "k", null]})",
              "JSON error: invalid type: null, expected struct BackupSchedule"},
             {R"(["H", null])", "JSON error: invalid type: null, expected a string"}}) {
        SCOPED_TRACE(std::string(text));
        const auto failed = read_json_form(text);
        ASSERT_FALSE(failed.has_value());
        EXPECT_EQ(app_error_display(failed.error()), reason);
    }
}

TEST(ConfigJsonTest, DisplayForms) {
    EXPECT_EQ(deployment_mode_display(DeploymentMode::docker), "Docker");
    EXPECT_EQ(deployment_mode_display(DeploymentMode::native), "Native");
    EXPECT_EQ(serialize_backup_schedule(default_backup_schedule()).dump(),
              R"({"enabled":true,"interval_hours":24,"backup_type":"full","backup_time":"02:00"})");
}

}  // namespace
}  // namespace corlen::config
