/*
 * Builds the text of the Compose file and puts it in a string, touching neither disk nor Docker.
 * The database and broker come first, then one block for each row of a fixed table, then the front
 * end and the named volumes. Configured user names and passwords pass through one quoting
 * function, so that a YAML reader gets them back as the same strings and Compose does not expand a
 * dollar sign in them. The quoting must happen exactly once for each value, which is why the
 * broker password is quoted before the loop and handed on ready for use.
 */
#include "commands/setup_compose.hpp"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "infra/text.hpp"

namespace corlen::commands {
namespace {

// One row of the table below. With `broker` set, the block also depends on rabbitmq and gets the
// SPRING_RABBITMQ variables; `database` becomes the schema part of the JDBC URL.
struct AppService {
    std::string_view service;
    std::string_view image;
    std::string_view database;
    bool broker;
};

// Blocks are written in this order. Several services may name the same database, as backend,
// comm_server and realtime do with tavo_im.
constexpr std::array<AppService, 8> k_app_services = {{
    {"backend", "tavo-brask", "tavo_im", true},
    {"wexa", "tavo-wexa", "tavo_wexa", true},
    {"pacs", "tavo-pacs", "tavo_dicom", false},
    {"pathology", "tavo-pelto", "tavo_path", true},
    {"comm_server", "tavo-comm", "tavo_im", true},
    {"realtime", "tavo-realtime", "tavo_im", true},
    {"medical", "tavo-dravi", "tavo_med", false},
    {"bridge", "tavo-bridge", "tavo_bridge", false},
}};

// Words that YAML 1.1 (docker-compose 1) or 1.2 (Compose 2) reads as a boolean or null.
constexpr std::array<std::string_view, 13> k_special_words = {
    "true", "false", "yes", "no", "on", "off", "y", "n", "null", "~", "nan", "inf", "<<"};

// Space, colon, '#', quotes and '$' are left out, so text holding them gets quoted. The cast
// matters because isalnum is undefined for a negative char, which bytes from 0x80 up can be.
bool is_plain_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 ||
           std::string_view("_./@+=-").find(c) != std::string_view::npos;
}

// Text that a YAML reader could take for a number: digits with signs, points, exponents,
// underscores, and the letters of hexadecimal, octal and binary forms.
bool looks_numeric(std::string_view value) {
    // Needs a non-empty value; stays_plain tests for that before it calls here.
    const char first = value.front();
    if (std::isdigit(static_cast<unsigned char>(first)) == 0 && first != '+' && first != '-' &&
        first != '.') {
        return false;
    }
    return std::ranges::all_of(value, [](char c) {
        return std::isxdigit(static_cast<unsigned char>(c)) != 0 ||
               std::string_view("._+-xXoO").find(c) != std::string_view::npos;
    });
}

bool stays_plain(std::string_view value) {
    if (value.empty() || !std::ranges::all_of(value, is_plain_char)) {
        return false;
    }
    // A leading '-' can start a list item, '@' is reserved in YAML, and a leading point would let
    // ".nan" and ".inf" through, which the word list holds without their point.
    if (std::string_view("-.@").find(value.front()) != std::string_view::npos) {
        return false;
    }
    // Compared in lower case so that "Yes" or "NULL" is caught as well.
    const std::string lower = infra::to_lower(value);
    return !looks_numeric(value) && std::ranges::find(k_special_words, lower) == k_special_words.end();
}

// A line break in the text would end the YAML comment and make the rest part of the file, so
// control characters become spaces.
std::string comment_text(std::string_view text) {
    std::string out(text);
    std::ranges::replace_if(
        out, [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }, ' ');
    return out;
}

// `broker_password` must already be quoted by compose_value. A second pass would escape its quotes
// and double its dollar signs again, whereas the MySQL user and password are quoted here.
void append_app_service(std::string& out, const AppService& app, const config::CorlenConfig& config,
                        std::string_view registry, const std::string& broker_password) {
    const std::string user = compose_value(config.mysql_user);
    const std::string password = compose_value(config.mysql_password);
    fmt::format_to(std::back_inserter(out),
                   "\n  {0}:\n"
                   "    image: {1}\n"
                   "    container_name: {0}\n"
                   "    restart: unless-stopped\n"
                   "    depends_on:\n"
                   "      - database\n",
                   app.service, setup_image(registry, app.image));
    if (app.broker) {
        out += "      - rabbitmq\n";
    }
    // Host networking resolves no Compose service names: the database and the broker are
    // reached where they publish their ports on this host.
    fmt::format_to(std::back_inserter(out),
                   "    environment:\n"
                   "      SPRING_DATASOURCE_URL: jdbc:mysql://127.0.0.1:{}/{}?useSSL=false&"
                   "allowPublicKeyRetrieval=true\n"
                   "      SPRING_DATASOURCE_USERNAME: {}\n"
                   "      SPRING_DATASOURCE_PASSWORD: {}\n",
                   config.mysql_port, app.database, user, password);
    if (app.broker) {
        fmt::format_to(std::back_inserter(out),
                       "      SPRING_RABBITMQ_HOST: 127.0.0.1\n"
                       "      SPRING_RABBITMQ_VIRTUAL_HOST: tavo\n"
                       "      SPRING_RABBITMQ_USERNAME: tavo\n"
                       "      SPRING_RABBITMQ_PASSWORD: {}\n",
                       broker_password);
    }
    // On the host network a service listens on the host's port itself; the engine refuses port
    // mappings there.
    out += "    network_mode: host\n";
}

}  // namespace

std::string setup_image(std::string_view registry, std::string_view name) {
    return fmt::format("{}/{}:latest", registry, name);
}

// Returns plain text unchanged where stays_plain allows it, else a double-quoted YAML scalar:
// pa$s"1 becomes "pa$$s\"1". An empty value becomes "", which YAML reads as an empty string and
// not as null.
std::string compose_value(std::string_view value) {
    if (stays_plain(value)) {
        return std::string(value);
    }
    std::string out = "\"";
    for (const char c : value) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            // Compose replaces $NAME with a variable even inside quotes; a doubled dollar sign
            // stands for a single one.
            case '$': out += "$$"; break;
            default:
                // Remaining control bytes take YAML's two-digit form, so 0x01 is written as \x01.
                // Bytes from 0x80 up are copied as they are, which keeps UTF-8 text intact.
                if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
                    fmt::format_to(std::back_inserter(out), "\\x{:02x}",
                                   static_cast<unsigned char>(c));
                } else {
                    out += c;
                }
        }
    }
    out += '"';
    return out;
}

std::string render_setup_compose(const config::CorlenConfig& config, std::string_view registry,
                                 std::string_view broker_password) {
    const std::string broker = compose_value(broker_password);
    std::string out = fmt::format(
        "version: \"3.8\"\n"
        "\n"
        "# Tavo Technologies — Docker Compose\n"
        "# Generated by tavo-corlen\n"
        "# Hospital: {}\n"
        "\n"
        "services:\n"
        "  database:\n"
        "    image: mysql:8.0\n"
        "    container_name: tavosql\n"
        "    restart: unless-stopped\n"
        "    environment:\n"
        "      MYSQL_ROOT_PASSWORD: {}\n"
        "    ports:\n"
        "      - \"{}:3306\"\n"
        "    volumes:\n"
        "      - mysql_data:/var/lib/mysql\n"
        "    command: --character-set-server=utf8mb4 --collation-server=utf8mb4_unicode_ci\n"
        "\n"
        "  rabbitmq:\n"
        "    image: rabbitmq:3.12-management\n"
        "    container_name: rabbitmq\n"
        "    restart: unless-stopped\n"
        "    ports:\n"
        "      - \"5672:5672\"\n"
        "      - \"15672:15672\"\n"
        "    volumes:\n"
        "      - rabbitmq_data:/var/lib/rabbitmq\n",
        comment_text(config.hospital_code), compose_value(config.mysql_password),
        config.mysql_port);
    // These blocks must come before the top-level "volumes:" key below, which ends the "services:"
    // mapping.
    for (const AppService& app : k_app_services) {
        append_app_service(out, app, config, registry, broker);
    }
    // Port 80 belongs to the HTTPS set-up's redirect; the front end's own plain-HTTP port moves.
    fmt::format_to(std::back_inserter(out),
                   "\n  frontend:\n"
                   "    image: {}\n"
                   "    container_name: frontend\n"
                   "    restart: unless-stopped\n"
                   "    ports:\n"
                   "      - \"8000:80\"\n"
                   "\n"
                   "volumes:\n"
                   "  mysql_data:\n"
                   "  rabbitmq_data:\n",
                   setup_image(registry, "tavo-quillet"));
    return out;
}

}  // namespace corlen::commands
