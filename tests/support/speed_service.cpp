#include "support/speed_service.hpp"

#include <algorithm>
#include <stdexcept>

#include <httplib.h>

#include "support/loopback_http.hpp"

namespace corlen::testutil {
namespace {

std::string request_line(const httplib::Request& request) {
    std::string line = request.method + " " + request.path;
    char separator = '?';
    for (const auto& [key, value] : request.params) {
        line += separator + key + "=" + value;
        separator = '&';
    }
    return line;
}

}  // namespace

FakeSpeedService::FakeSpeedService() : m_server(std::make_unique<httplib::Server>()) {
    register_routes();
    m_port = serve_on_loopback(*m_server, m_thread);
}

FakeSpeedService::~FakeSpeedService() {
    m_server->stop();
    if (m_thread.joinable()) {
        m_thread.join();
    }
}

std::string FakeSpeedService::url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(m_port) + std::string(path);
}

std::vector<std::string> FakeSpeedService::requests() const {
    const std::lock_guard lock(m_mutex);
    return m_requests;
}

std::vector<FakeSpeedService::Upload> FakeSpeedService::uploads() const {
    const std::lock_guard lock(m_mutex);
    return m_uploads;
}

void FakeSpeedService::register_routes() {
    m_server->set_pre_routing_handler([this](const httplib::Request& request, httplib::Response&) {
        const std::lock_guard lock(m_mutex);
        m_requests.push_back(request_line(request));
        return httplib::Server::HandlerResponse::Unhandled;
    });
    m_server->Get("/generate_204", [](const httplib::Request&, httplib::Response& response) {
        response.status = 204;
    });
    m_server->Get("/fail_500", [](const httplib::Request&, httplib::Response& response) {
        response.status = 500;
        response.set_content("<html>Internal error</html>", "text/html");
    });
    m_server->Get("/", [](const httplib::Request&, httplib::Response& response) {
        response.status = 404;
        response.set_content("<html>Not Found</html>", "text/html");
    });
    m_server->Get("/__down", [](const httplib::Request& request, httplib::Response& response) {
        const std::size_t bytes = std::stoul(request.get_param_value("bytes"));
        response.set_content(std::string(bytes, '0'), "application/octet-stream");
    });
    m_server->Get("/__down_error", [](const httplib::Request&, httplib::Response& response) {
        response.status = 503;
        response.set_content(std::string(k_error_page), "text/html");
    });
    m_server->Get("/__down_broken", [](const httplib::Request&, httplib::Response& response) {
        // A provider that fails closes the connection without the last chunk.
        response.set_chunked_content_provider(
            "application/octet-stream", [sent = false](std::size_t, httplib::DataSink& sink) mutable {
                if (!sent) {
                    sent = true;
                    return sink.write("first part", 10);
                }
                return false;
            });
    });
    m_server->Post("/__up", [this](const httplib::Request& request, httplib::Response& response) {
        const Upload upload{
            .size = request.body.size(),
            .all_zero = std::all_of(request.body.begin(), request.body.end(),
                                    [](char c) { return c == '\0'; }),
            .has_content_type = request.has_header("Content-Type"),
        };
        {
            const std::lock_guard lock(m_mutex);
            m_uploads.push_back(upload);
        }
        response.set_content(R"({"ok":true})", "application/json");
    });
}

}  // namespace corlen::testutil
