/*
 * Asks the host about each needed program on a thread of its own and turns the findings into
 * records, JSON and one message for the user. Docker is judged by its engine's answer, Compose by
 * running its commands, and MySQL and RabbitMQ by a host lookup backed by a search of container
 * images. The probes share no state, and those that need the engine create their own client.
 * Failed commands and engine calls become entries that are not installed, which
 * prerequisites_unmet later sorts into missing names and problem sentences.
 */
#include "services/prerequisites.hpp"

#include <cerrno>
#include <cstring>
#include <future>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <grp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "infra/docker_client.hpp"
#include "infra/json.hpp"
#include "infra/process.hpp"
#include "infra/text.hpp"
#include "platform/installed_software.hpp"
#include "services/container_summary.hpp"
#include "services/control.hpp"

namespace corlen::services {
namespace {

// No version text is no version: the page then shows none.
std::optional<std::string> non_empty(std::string text) {
    return text.empty() ? std::nullopt : std::optional(std::move(text));
}

// The command's standard output when it ran and exited 0.
std::optional<std::string> command_output(std::vector<std::string> argv,
                                          std::chrono::milliseconds timeout) {
    auto ran = infra::run_process(infra::Command{.argv = std::move(argv)}, timeout);
    // A failed run and a non-zero exit look alike to the caller, which lets compose_status simply
    // move on to its second command.
    if (!ran || !ran->success()) {
        return std::nullopt;
    }
    // The text can reach to_json, and nlohmann's dump throws by default on invalid UTF-8, so the
    // output is made valid here.
    return infra::decode_utf8_lossy(ran->out);
}

// The name of the account this process runs as, or its number.
std::string account_name() {
    // The strings of the entry point into this buffer, so it must live until the name is copied
    // into the result. A buffer too small makes the call fail, which ends in the number instead.
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    // The effective user is the one named, because the kernel checks socket access against its
    // rights, not the real user's.
    const uid_t uid = ::geteuid();
    // The call also returns 0 when the user has no entry and then leaves found null, so both tests
    // are needed.
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
        return found->pw_name;
    }
    return std::to_string(uid);
}

// The name of group `gid`; absent when the system does not know it.
std::optional<std::string> group_name(gid_t gid) {
    std::vector<char> buffer(16384);
    group entry{};
    group* found = nullptr;
    if (::getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
        return std::string(found->gr_name);
    }
    return std::nullopt;
}

// Why this account cannot use an engine that is there: its socket refuses the connection for want
// of rights (the account is not in the socket's group). Absent when the socket is missing, takes
// the connection, or fails for another reason.
std::optional<std::string> engine_refusal() {
    const auto path = infra::docker_socket_path();
    sockaddr_un address{};
    // A path that fills the whole field is refused so that the zeroed address keeps a terminating
    // zero: with the 108 bytes of Linux, 107 characters fit and 108 do not.
    if (!path || path->empty() || path->size() >= sizeof(address.sun_path)) {
        return std::nullopt;
    }
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path->data(), path->size());
    // Other probes may start child processes at this moment; close-on-exec keeps the descriptor
    // out of them.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return std::nullopt;
    }
    int result = 0;
    // A signal can interrupt the call, which says nothing about the account's rights, so it is
    // tried again.
    do {
        result = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
    } while (result != 0 && errno == EINTR);
    // errno is saved before close, which may overwrite it.
    const int failure = result == 0 ? 0 : errno;
    ::close(fd);
    if (failure != EACCES && failure != EPERM) {
        return std::nullopt;
    }
    const std::string account = account_name();
    struct stat info {};
    // Group 0 is root's own, so it is treated like a group without a name and no advice to join it
    // is given.
    const auto group = ::stat(path->c_str(), &info) == 0 && info.st_gid != 0
                           ? group_name(info.st_gid)
                           : std::nullopt;
    if (!group) {
        return fmt::format(
            "Docker is installed, but this account ({}) cannot reach its engine: its socket {} "
            "is root's alone. Run the window from an account that may use it.",
            account, *path);
    }
    // Said as the other group sentences say it: the account itself may have no sudo.
    return fmt::format(
        "Docker is installed, but this account ({}) cannot reach its engine: an administrator "
        "adds this account to the group {} (sudo usermod -aG {} {}), then this account logs in "
        "again.",
        account, *group, *group, account);
}

PrerequisiteStatus docker_status() {
    // The values follow the field order of the struct: name, installed, version, required_version,
    // installable, problem. Reordering the fields would silently swap the two flags.
    PrerequisiteStatus status{"Docker", false, std::nullopt, "20.0.0", false, std::nullopt};
    auto client = infra::make_docker_client();
    if (!client) {
        return status;
    }
    auto version = (*client)->version();
    if (!version) {
        // Asked only after the engine gave no version. Without a refusal the problem stays absent,
        // and Docker is later listed as missing.
        status.problem = engine_refusal();
        return status;
    }
    status.installed = true;
    // An answer without a text version still counts as installed, just with no version to show.
    const auto found = version->find("Version");
    if (found != version->end() && found->is_string()) {
        status.version = non_empty(found->get<std::string>());
    }
    return status;
}

PrerequisiteStatus compose_status(std::chrono::milliseconds timeout) {
    PrerequisiteStatus status{"Docker Compose", false, std::nullopt, "2.0.0", false, std::nullopt};
    if (auto out = command_output({"docker", "compose", "version", "--short"}, timeout)) {
        status.installed = true;
        status.version = extract_version(*out);
        if (!status.version) {
            // With --short the output is little more than the version, so the trimmed text can
            // stand in when no version is recognised. The older command prints a whole sentence
            // and gets no such fallback.
            status.version = non_empty(std::string(infra::trim(*out)));
        }
    } else if (auto legacy = command_output({"docker-compose", "--version"}, timeout)) {
        status.installed = true;
        status.version = extract_version(*legacy);
    }
    return status;
}

// The tag of the first container whose image holds `pattern`, cut before `cut` when given;
// absent when no container has such an image. The inner optional is the version.
std::optional<std::optional<std::string>> container_version(std::string_view pattern, bool cut) {
    auto client = infra::make_docker_client();
    if (!client) {
        return std::nullopt;
    }
    auto containers = (*client)->list_containers(true);
    if (!containers || !containers->is_array()) {
        return std::nullopt;
    }
    for (const auto& container : *containers) {
        // The first matching image decides, even if a later container has a more telling tag.
        const std::string image = summary_text(container, "Image");
        if (image.find(pattern) == std::string::npos) {
            continue;
        }
        // The last colon is used because a registry may carry a port: localhost:5000/mysql:8.4
        // gives "8.4". Both patterns in use end in a colon, so one is found.
        std::string tag = image.substr(image.rfind(':') + 1);
        if (cut) {
            // "3.13-management" becomes "3.13"; a tag without a dash stays whole, since find then
            // returns npos.
            tag = tag.substr(0, tag.find('-'));
        }
        if (!tag.empty() && tag[0] >= '0' && tag[0] <= '9') {
            return std::optional<std::string>(tag);
        }
        // A tag such as "latest" means found, version unknown: this fills the outer optional with
        // an empty inner one. A plain nullopt would instead report that there is no container.
        return std::optional<std::string>{};
    }
    return std::nullopt;
}

// The version in a version command's output.
using VersionReader = std::optional<std::string> (*)(std::string_view output);

// A MariaDB client gives its own number first ("Ver 15.1"): the server version it names is the
// one that tells what is installed. MySQL 8 gives only the one.
std::optional<std::string> mysql_version(std::string_view output) {
    auto named = infra::mysql_distribution_version(output);
    return named ? named : extract_version(output);
}

PrerequisiteStatus server_status(std::string name, std::string required,
                                 platform::HostSoftware software, VersionReader read_version,
                                 std::string_view image_pattern, bool cut_tag,
                                 std::chrono::milliseconds timeout) {
    PrerequisiteStatus status{std::move(name),     false, std::nullopt,
                              std::move(required), true,  std::nullopt};
    // The host lookup comes first, and containers are consulted only when it finds nothing. Either
    // hit clears installable, which starts as true.
    if (auto out = platform::installed_version_text(software, timeout)) {
        status.installed = true;
        status.installable = false;
        status.version = read_version(*out);
    } else if (auto version = container_version(image_pattern, cut_tag)) {
        status.installed = true;
        status.installable = false;
        // Removes only the outer optional; the inner one may still be empty.
        status.version = *version;
    }
    return status;
}

}  // namespace

std::vector<PrerequisiteStatus> collect_prerequisites(std::chrono::milliseconds command_timeout) {
    auto docker = std::async(std::launch::async, docker_status);
    auto compose = std::async(std::launch::async, compose_status, command_timeout);
    auto mysql = std::async(std::launch::async, [command_timeout] {
        return server_status("MySQL", "8.0.0", platform::HostSoftware::mysql_client, mysql_version,
                             "mysql:", false, command_timeout);
    });
    auto rabbitmq = std::async(std::launch::async, [command_timeout] {
        return server_status("RabbitMQ", "3.10.0", platform::HostSoftware::rabbitmq,
                             extract_version, "rabbitmq:", true, command_timeout);
    });
    // The braces evaluate left to right, so the order of the result is fixed whichever probe ends
    // first. Compose may take about two time-outs, as its commands run in turn.
    return {docker.get(), compose.get(), mysql.get(), rabbitmq.get()};
}

nlohmann::ordered_json to_json(const PrerequisiteStatus& status) {
    nlohmann::ordered_json json;
    json["name"] = status.name;
    json["installed"] = status.installed;
    json["version"] =
        status.version ? nlohmann::ordered_json(*status.version) : nlohmann::ordered_json(nullptr);
    json["required_version"] = status.required_version;
    json["installable"] = status.installable;
    json["problem"] = infra::json_or_null(status.problem);
    return json;
}

std::optional<std::string> prerequisites_unmet(const std::vector<PrerequisiteStatus>& statuses) {
    std::vector<std::string> missing;
    std::vector<std::string> problems;
    for (const auto& status : statuses) {
        if (status.installed) {
            continue;
        }
        // Installing would not help a program that is already there, so its problem replaces its
        // name in the message.
        if (status.problem) {
            problems.push_back(*status.problem);
        } else {
            missing.push_back(status.name);
        }
    }
    if (missing.empty() && problems.empty()) {
        return std::nullopt;
    }
    if (!missing.empty()) {
        // The missing names go in front. With MySQL missing and Docker refused, the text is
        // "Missing prerequisites: MySQL. Install them before proceeding." followed by Docker's
        // sentence.
        problems.insert(problems.begin(),
                        fmt::format("Missing prerequisites: {}. Install them before proceeding.",
                                    fmt::join(missing, ", ")));
    }
    return fmt::format("{}", fmt::join(problems, " "));
}

}  // namespace corlen::services
