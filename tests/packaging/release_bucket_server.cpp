// A release bucket in the fake Google server, for a test that runs the self-update in another
// network (the systemd container's, entered with nsenter before this program starts).
//
//   release_bucket_server KEY_FILE [CHANNEL VERSION PACKAGE]...
//
// For each triple: the manifest "corlen/CHANNEL/latest.json" announcing VERSION with the Debian
// package PACKAGE (its file name, SHA-256 digest and size) for linux/amd64, and the package
// itself. Writes the service-account key file of the fake to KEY_FILE, prints the value for
// STORAGE_EMULATOR_HOST as one line once it serves, and serves until SIGTERM or SIGINT.
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "infra/digest.hpp"
#include "support/child.hpp"
#include "support/fake_google.hpp"

int main(int argc, char** argv) {
    using namespace corlen;
    if (argc < 2 || (argc - 2) % 3 != 0) {
        std::fputs("usage: release_bucket_server KEY_FILE [CHANNEL VERSION PACKAGE]...\n", stderr);
        return 2;
    }
    // Blocked before the server's threads start, so they inherit the mask and the signals wait
    // for sigwait below.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    testutil::FakeGoogle google;
    google.create_bucket("tavo-releases");
    for (int i = 2; i + 2 < argc; i += 3) {
        const std::string channel = argv[i];
        const std::string version = argv[i + 1];
        const std::filesystem::path package = argv[i + 2];
        std::string bytes = testutil::read_file(package);
        const std::string file = package.filename().string();
        google.put_object(
            "tavo-releases", "corlen/" + channel + "/latest.json",
            fmt::format(R"({{"version":"{}","release_date":"2025-03-01","release_notes":"Test",)"
                        R"("min_supported_version":"0.3.0","platforms":{{"linux":{{"amd64":)"
                        R"({{"deb":{{"file":"{}","sha256":"{}","size_mb":{:.1f}}}}}}}}}}})",
                        version, file, infra::sha256_hex(bytes),
                        static_cast<double>(bytes.size()) / 1048576.0));
        google.put_object("tavo-releases", "corlen/" + channel + "/" + file, std::move(bytes));
    }
    google.write_key_file(argv[1]);
    std::printf("%s\n", google.emulator_host().c_str());
    std::fflush(stdout);
    int signal = 0;
    sigwait(&stop, &signal);
    return 0;
}
