#include "support/nginx.hpp"

#include <chrono>
#include <fstream>
#include <stdexcept>

#include <signal.h>

#include "infra/process.hpp"
#include "support/child.hpp"

namespace corlen::testutil {
namespace {

namespace fs = std::filesystem;

}  // namespace

TestNginx::TestNginx(fs::path conf, const std::string& include) : m_conf(std::move(conf)) {
    const fs::path dir = m_dir.path();
    fs::create_directories(m_conf.parent_path());
    std::ofstream(m_conf) << "pid " << (dir / "nginx.pid").string() << ";\n"
                          << "error_log " << (dir / "error.log").string() << " info;\n"
                          << "events {}\n"
                          << "http {\n"
                          << "    access_log off;\n"
                          << "    client_body_temp_path " << (dir / "body").string() << ";\n"
                          << "    proxy_temp_path " << (dir / "proxy").string() << ";\n"
                          << "    fastcgi_temp_path " << (dir / "fastcgi").string() << ";\n"
                          << "    uwsgi_temp_path " << (dir / "uwsgi").string() << ";\n"
                          << "    scgi_temp_path " << (dir / "scgi").string() << ";\n"
                          << "    include " << include << ";\n"
                          << "}\n";
}

TestNginx::~TestNginx() {
    if (m_pid > 0) {
        ::kill(m_pid, SIGTERM);
        // The master removes its pid file as it ends; it is not our child, so there is no wait.
        eventually([&] { return !fs::exists(m_dir.path() / "nginx.pid"); });
    }
}

ProgramResult TestNginx::check() const {
    const auto ran =
        infra::run_process({.argv = {"nginx", "-t", "-p", m_dir.path().string(), "-e",
                                     (m_dir.path() / "error.log").string(), "-c", m_conf.string()}},
                           std::chrono::seconds(30));
    if (!ran) {
        return ProgramResult{.status = -1, .err = "nginx did not run"};
    }
    return ProgramResult{.status = ran->exit_code, .out = ran->out, .err = ran->err};
}

void TestNginx::start() {
    const auto started = infra::spawn_detached(
        {.argv = {"nginx", "-p", m_dir.path().string(), "-e", (m_dir.path() / "error.log").string(),
                  "-c", m_conf.string(), "-g", "daemon off;"}},
        m_dir.path() / "output");
    if (!started) {
        throw std::runtime_error("nginx could not be started");
    }
    m_pid = *started;
    if (!eventually([&] { return fs::exists(m_dir.path() / "nginx.pid"); })) {
        throw std::runtime_error("nginx did not start: " + error_log());
    }
}

std::string TestNginx::error_log() const {
    return read_file(m_dir.path() / "error.log");
}

}  // namespace corlen::testutil
