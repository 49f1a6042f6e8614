/*
 * Runs mkcert and nginx as child processes and puts what they make where nginx and the client
 * machines read it. Issuing a certificate is one chain: find the tool, install its authority, ask
 * where the authority lives, generate a pair in a temporary directory, install the pair for nginx,
 * then publish the root certificate and return its fingerprint. The first failing step ends the
 * chain and returns its error. Publishing goes through a held folder descriptor, and what root
 * creates is handed to the owner of the folder around it. Issuing creates the publication folder,
 * while the client script and the fingerprint lookup expect to find it, so issuing comes first.
 */
#include "tls/certificates.hpp"

#include <algorithm>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "infra/files.hpp"
#include "infra/process.hpp"
#include "infra/text.hpp"
#include "tls/locations.hpp"

namespace corlen::tls {
namespace {

namespace fs = std::filesystem;

error::AppError internal(std::string text) {
    return error::Internal{std::move(text)};
}

// With `ignored`, a non-zero exit still returns the output, and the caller must judge that output
// itself.
enum class ExitStatus { checked, ignored };

// Runs the tool; a start failure and, when `status` is checked, a non-zero exit become `Internal`
// "<what> failed: <reason>".
error::Result<infra::ProcessOutput> run_tool(const infra::Command& command, std::string_view what,
                                             ExitStatus status) {
    // The limit holds for one run. The three runs of one `issue_server_certificate` call (install,
    // CAROOT, generation) may together take three times as long, besides the search for the tool.
    auto ran = infra::run_process(command, k_certificate_tool_timeout);
    if (!ran) {
        return std::unexpected(
            internal(fmt::format("{} failed: {}", what, error::reason_text(ran.error()))));
    }
    if (status == ExitStatus::checked && !ran->success()) {
        return std::unexpected(internal(fmt::format("{} failed: {}", what, ran->error_text())));
    }
    return std::move(*ran);
}

// The directory of the authority's files, as mkcert prints it.
error::Result<fs::path> certificate_authority_dir(const std::string& tool) {
    // The exit status is ignored because the printed text decides: empty output gives an empty
    // path, which fails the absolute-path test below.
    auto ran = run_tool({.argv = {tool, "-CAROOT"}}, "mkcert -CAROOT", ExitStatus::ignored);
    if (!ran) {
        return std::unexpected(std::move(ran.error()));
    }
    // mkcert ends the directory with a line break, which would otherwise become part of the path
    // and name a directory that does not exist.
    const fs::path dir(infra::trim(infra::decode_utf8_lossy(ran->out)));
    // A relative path would be read against whatever our working directory is.
    if (!dir.is_absolute()) {
        return std::unexpected(internal("mkcert -CAROOT failed: it printed no absolute directory"));
    }
    return dir;
}

// Both paths point into the caller's temporary directory, so they are good only while that
// directory object lives.
struct GeneratedPair {
    fs::path cert;
    fs::path key;
};

// mkcert names its files after the first host, with ':' (in IPv6 addresses) written as '_':
// "10.0.0.5+2.pem" and "10.0.0.5+2-key.pem".
error::Result<GeneratedPair> find_generated_pair(const fs::path& dir, const ServerIp& ip) {
    // This must be the same text that `generate_pair` passes as the first host, since mkcert
    // builds the names from it: "fd00::5" is searched for as "fd00__5".
    std::string stem = ip.address();
    std::replace(stem.begin(), stem.end(), ':', '_');
    std::error_code failed;
    fs::directory_iterator entries(dir, failed);
    if (failed) {
        return std::unexpected(internal(fmt::format("Cannot read temp dir: {}", failed.message())));
    }
    std::optional<fs::path> cert;
    std::optional<fs::path> key;
    // Stepping with an error code does not throw: on a failure the iterator becomes the end
    // iterator and the loop stops. The check of `failed` after the loop tells that case from a
    // directory read to its end.
    for (; entries != fs::directory_iterator(); entries.increment(failed)) {
        const std::string name = entries->path().filename().string();
        if (name.find(stem) == std::string::npos) {
            continue;
        }
        if (name.ends_with("-key.pem")) {
            key = entries->path();
        } else if (name.ends_with(".pem")) {
            cert = entries->path();
        }
    }
    if (failed) {
        return std::unexpected(
            internal(fmt::format("Cannot read dir entry: {}", failed.message())));
    }
    if (!cert) {
        return std::unexpected(internal("Generated cert file not found"));
    }
    if (!key) {
        return std::unexpected(internal("Generated key file not found"));
    }
    return GeneratedPair{*cert, *key};
}

// The certificate and key for `ip`, made by `tool` in `dir`.
error::Result<GeneratedPair> generate_pair(const std::string& tool, const ServerIp& ip,
                                           const fs::path& dir) {
    // mkcert writes into its working directory, so `dir` is what decides where the pair lands. The
    // address stands first among the hosts because `find_generated_pair` searches for files named
    // after it.
    auto generated =
        run_tool({.argv = {tool, ip.address(), "localhost", "127.0.0.1"}, .working_dir = dir},
                 "mkcert cert generation", ExitStatus::checked);
    if (!generated) {
        return std::unexpected(std::move(generated.error()));
    }
    return find_generated_pair(dir, ip);
}

// Copies the certificate, then the key. Each file is replaced whole, but the two are separate
// steps: when the key's copy fails, the new certificate is already in place and stays.
error::Result<void> install_pair(const GeneratedPair& pair, const infra::Directory& cert_dir) {
    // Just the last part of the constant is used here, "server.pem", put into the directory
    // already open. The constant must therefore name a file directly in `k_cert_dir`, or other
    // code would look for the certificate elsewhere.
    if (auto copied = infra::copy_file_atomic(pair.cert, cert_dir,
                                              fs::path(k_server_cert_path).filename().string(),
                                              infra::FileAccess::world_readable);
        !copied) {
        return std::unexpected(
            internal(fmt::format("Cannot copy cert: {}", error::reason_text(copied.error()))));
    }
    // Unlike the certificate, the key must not be readable by other accounts, hence the different
    // access.
    if (auto copied = infra::copy_file_atomic(pair.key, cert_dir,
                                              fs::path(k_server_key_path).filename().string(),
                                              infra::FileAccess::private_);
        !copied) {
        return std::unexpected(
            internal(fmt::format("Cannot copy key: {}", error::reason_text(copied.error()))));
    }
    return {};
}

// What `publication_folder` does about absent folders: publishing the root certificate makes them,
// the client script and the fingerprint lookup fail.
enum class Missing { make, fail };

// The folder's owner and group, which what root publishes there takes: the administrator's home
// stays the administrator's to change.
struct Owner {
    uid_t uid = 0;
    gid_t gid = 0;
};

// Asks the open descriptor, not the path, so the answer is about the very folder that is written
// to, even if its name has come to point elsewhere meanwhile.
error::Result<Owner> owner_of(const infra::Directory& folder) {
    struct stat status {};
    if (::fstat(folder.fd(), &status) != 0) {
        return std::unexpected(error::io_error_from_errno(folder.path().string()));
    }
    return Owner{status.st_uid, status.st_gid};
}

// Gives what `fd` (named `name`) is to `owner` when root made it; another account's files are its
// own already.
error::Result<void> give_to(int fd, const Owner& owner, const fs::path& name) {
    // For an account other than root the first test already succeeds and `fchown` is not called.
    // Root calls it, and just its failure there reaches the error below.
    if (::geteuid() != 0 || ::fchown(fd, owner.uid, owner.gid) == 0) {
        return {};
    }
    return std::unexpected(error::io_error_from_errno(name.string()));
}

// The publication directory and the folder above it, both the program's inside the Compose file's
// folder: made when `missing` says so (each with the owner of the folder it is made in), reached
// without following a link and held open.
error::Result<infra::Directory> publication_folder(const fs::path& publication, Missing missing) {
    // "/home/tavo/tavo-data/uploaded-document" splits into the base "/home/tavo" and
    // "tavo-data/uploaded-document" below it. A trailing slash would leave the last part empty and
    // shift the split by one level, so `publication` must come without one.
    const fs::path base = publication.parent_path().parent_path();
    const fs::path below = publication.parent_path().filename() / publication.filename();
    if (missing == Missing::fail) {
        return infra::open_real_directories(base, below);
    }
    // Starts at the base alone and goes down one part at a time, because each new folder takes its
    // owner from the one directly above it.
    auto folder = infra::make_real_directories(base, {});
    for (const auto& part : below) {
        // A failure of the base or of the previous part is kept in `folder` and returned after the
        // loop.
        if (!folder) {
            break;
        }
        // Has to be asked before `make_folder`, after which the folder exists either way. A folder
        // that was there already keeps its owner.
        const bool made = !folder->contains(part.native());
        // Read while `folder` is still the parent; the assignment below replaces it with the
        // child. So "tavo-data" takes the base's owner, and "uploaded-document" that of
        // "tavo-data".
        auto owner = owner_of(*folder);
        if (!owner) {
            return std::unexpected(std::move(owner.error()));
        }
        folder = folder->make_folder(part.native());
        if (folder && made) {
            if (auto given = give_to(folder->fd(), *owner, folder->path()); !given) {
                return std::unexpected(std::move(given.error()));
            }
        }
    }
    return folder;
}

// Writes `content` as `name` in the publication folder `folder`, owned as the folder is.
error::Result<void> publish_file(const infra::Directory& folder, std::string_view name,
                                 std::string_view content) {
    auto owner = owner_of(folder);
    if (!owner) {
        return std::unexpected(std::move(owner.error()));
    }
    auto file = infra::NewFile::create(folder, name, infra::FileAccess::world_readable);
    if (!file) {
        return std::unexpected(std::move(file.error()));
    }
    if (auto written = file->write(content); !written) {
        return written;
    }
    // The owner is set before `commit`, so the file is already the folder owner's when it is
    // published under its name.
    if (auto given = give_to(file->fd(), *owner, file->path()); !given) {
        return given;
    }
    return file->commit();
}

// Copies the root certificate to the publication directory; its fingerprint is taken from the
// very bytes written there.
error::Result<CertificateFingerprint> publish_root_ca(const fs::path& root_ca,
                                                      const fs::path& publication) {
    const auto folder = publication_folder(publication, Missing::make);
    if (!folder) {
        return std::unexpected(
            internal(fmt::format("Cannot copy root CA: {}", error::reason_text(folder.error()))));
    }
    auto content = infra::read_state_file(root_ca);
    if (!content) {
        return std::unexpected(
            internal(fmt::format("Cannot copy root CA: {}", error::reason_text(content.error()))));
    }
    if (auto written = publish_file(*folder, k_root_ca_file_name, *content); !written) {
        return std::unexpected(
            internal(fmt::format("Cannot copy root CA: {}", error::reason_text(written.error()))));
    }
    return CertificateFingerprint::of_file(*content);
}

// An empty text is refused explicitly, since `all_of` is true for an empty range and "#9811" would
// otherwise pass as two numbers.
bool digits(std::string_view text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// nginx writes to standard error in its log's form where no log is open yet: "2026/12/18
// 12:44:55 [error] 9811#9811: open() ... failed". The time and the process numbers say nothing
// to the reader; the level and the message are nginx's own words.
std::string nginx_line(std::string_view line) {
    const auto level = line.find(" [");
    const auto numbers = line.find("] ");
    // Searching from the closing bracket on keeps the message's start at least two characters
    // behind it, so the length computed for `pids` cannot wrap below zero.
    const auto message = line.find(": ", numbers == std::string_view::npos ? 0 : numbers);
    // A line such as "nginx: [emerg] ..." has its " [" at 6, not 19, and so passes through as it
    // is.
    if (level != 19 || numbers == std::string_view::npos || message == std::string_view::npos) {
        return std::string(line);
    }
    const std::string_view pids = line.substr(numbers + 2, message - numbers - 2);
    const auto hash = pids.find('#');
    if (hash == std::string_view::npos || !digits(pids.substr(0, hash)) ||
        !digits(pids.substr(hash + 1))) {
        return std::string(line);
    }
    return fmt::format("nginx: {} {}", line.substr(level + 1, numbers - level),
                       line.substr(message + 2));
}

}  // namespace

PackageSource package_source() {
    return infra::find_program("apt-get") ? PackageSource::apt : PackageSource::download;
}

// With `download` the answer does not depend on `nginx`; the apt command gains " nginx" just when
// that is missing.
std::string certificate_tool_missing_text(PackageSource source, NginxFound nginx) {
    if (source == PackageSource::download) {
        return fmt::format("mkcert not found. Install it: {}", k_certificate_tool_download_page);
    }
    return fmt::format("mkcert not found. Install it: sudo apt install mkcert libnss3-tools{}",
                       nginx == NginxFound::no ? " nginx" : "");
}

error::Result<std::string> find_certificate_tool(std::span<const std::string_view> candidates,
                                                 std::chrono::milliseconds timeout) {
    for (const auto candidate : candidates) {
        if (infra::run_process({.argv = {std::string(candidate), "-version"}}, timeout)) {
            // Returned as written, not as a resolved path, so later runs look a bare "mkcert" up
            // on PATH again.
            return std::string(candidate);
        }
    }
    const NginxFound nginx = infra::find_program("nginx") ? NginxFound::yes : NginxFound::no;
    return std::unexpected(internal(certificate_tool_missing_text(package_source(), nginx)));
}

error::Result<IssuedCertificate> issue_server_certificate(const ServerIp& ip,
                                                          const fs::path& publication) {
    auto tool = find_certificate_tool(k_certificate_tool_candidates);
    if (!tool) {
        return std::unexpected(std::move(tool.error()));
    }
    // Comes before the other runs because it creates the authority that signs the server
    // certificate and whose root is published at the end.
    if (auto installed =
            run_tool({.argv = {*tool, "-install"}}, "mkcert -install", ExitStatus::checked);
        !installed) {
        return std::unexpected(std::move(installed.error()));
    }
    // Asked before anything under nginx's directory is touched, so an unusable answer leaves the
    // installed pair as it was.
    auto authority = certificate_authority_dir(*tool);
    if (!authority) {
        return std::unexpected(std::move(authority.error()));
    }
    const fs::path cert_path(k_cert_dir);
    const auto cert_dir =
        infra::make_real_directories(cert_path.parent_path(), cert_path.filename());
    if (!cert_dir) {
        return std::unexpected(internal(
            fmt::format("Cannot create {}: {}", k_cert_dir, error::reason_text(cert_dir.error()))));
    }
    // Private, and removed with its contents (a key among them) on every path; beside the
    // installed key, so a killed run leaves no key anywhere else.
    auto dir = infra::TempDirectory::create_in(*cert_dir, ".tavo-tls-gen-");
    if (!dir) {
        return std::unexpected(internal(
            fmt::format("mkcert cert generation failed: {}", error::reason_text(dir.error()))));
    }
    auto pair = generate_pair(*tool, ip, dir->path());
    if (!pair) {
        return std::unexpected(std::move(pair.error()));
    }
    // Must happen while `dir` is alive, since the pair's files vanish with it.
    if (auto installed = install_pair(*pair, *cert_dir); !installed) {
        return std::unexpected(std::move(installed.error()));
    }
    // "rootCA.pem" is mkcert's name for the authority's certificate. The authority's private key
    // lies in the same directory and is not copied. A failure here leaves the new server pair
    // installed.
    auto root_ca = publish_root_ca(*authority / "rootCA.pem", publication);
    if (!root_ca) {
        return std::unexpected(std::move(root_ca.error()));
    }
    return IssuedCertificate{
        fmt::format("TLS configured for {}. Root CA available for download. Restart Nginx to "
                    "apply.",
                    ip.address()),
        std::move(*root_ca)};
}

error::Result<fs::path> install_nginx_https_config(const ServerIp& ip, const SiteRoot& site_root) {
    const fs::path path(k_nginx_https_config_path);
    std::error_code ignored;
    // The error is dropped here because a directory that could not be made shows up as the failure
    // of the write below.
    fs::create_directories(path.parent_path(), ignored);
    if (auto written = infra::write_file_atomic(path, nginx_https_config(ip, site_root),
                                                infra::FileAccess::world_readable);
        !written) {
        return std::unexpected(std::move(written.error()));
    }
    return path;
}

error::Result<fs::path> publish_client_setup_script(const ServerIp& ip,
                                                    const CertificateFingerprint& root_ca,
                                                    const fs::path& publication) {
    // Serves as the return value; the write itself goes through the held folder.
    const fs::path path = publication / k_client_script_file_name;
    const auto folder = publication_folder(publication, Missing::fail);
    if (!folder) {
        return std::unexpected(folder.error());
    }
    if (auto written =
            publish_file(*folder, k_client_script_file_name, client_setup_script(ip, root_ca));
        !written) {
        return std::unexpected(std::move(written.error()));
    }
    return path;
}

error::Result<CertificateFingerprint> published_root_ca_fingerprint(const fs::path& publication) {
    const fs::path path = publication / k_root_ca_file_name;
    const auto folder = publication_folder(publication, Missing::fail);
    // An error from the folder is carried on as if the read had failed, so a missing folder and a
    // missing file both end as `NotFound` below.
    auto content = folder ? infra::read_state_file(*folder, k_root_ca_file_name)
                          : error::Result<std::string>(std::unexpected(folder.error()));
    if (!content) {
        const auto* io = content.error().get_if<error::Io>();
        if (io != nullptr && io->code == std::errc::no_such_file_or_directory) {
            return std::unexpected(error::NotFound{"Published root certificate " + path.string()});
        }
        return std::unexpected(std::move(content.error()));
    }
    return CertificateFingerprint::of_file(*content);
}

error::Result<void> reload_nginx(std::chrono::milliseconds timeout) {
    auto ran = infra::run_process({.argv = {"nginx", "-s", "reload"}}, timeout);
    if (!ran) {
        return std::unexpected(
            internal(fmt::format("nginx could not be run: {}", error::reason_text(ran.error()))));
    }
    // A zero exit means that the running nginx was signalled; it takes up the configuration on its
    // own afterwards.
    if (!ran->success()) {
        return std::unexpected(internal(nginx_line(ran->error_text())));
    }
    return {};
}

}  // namespace corlen::tls
