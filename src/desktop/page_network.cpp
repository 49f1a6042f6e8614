#include "desktop/page_network.hpp"

#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string_view>
#include <utility>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace corlen::desktop {
namespace {

// A loopback port bound without listening: a connection to it is refused at once, and no other
// program can bind it while this process lives. 0 when none could be held, with the reason in
// `error`.
int hold_refusing_port(std::string& error) {
    const int socket_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (socket_fd < 0) {
        error = std::strerror(errno);
        return 0;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (::bind(socket_fd, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        ::getsockname(socket_fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        error = std::strerror(errno);
        ::close(socket_fd);
        return 0;
    }
    // Held for the rest of the process: the web context keeps its proxy as long.
    return ntohs(address.sin_port);
}

// The rule list: block everything, then let the page's own scheme and its blobs through.
std::string rule_list(const std::string& scheme) {
    std::string pattern;
    for (const char c : scheme) {
        if (std::isalnum(static_cast<unsigned char>(c)) == 0) {
            pattern += "\\\\";  // a JSON-escaped backslash: the character stands for itself
        }
        pattern += c;
    }
    return R"([{"trigger":{"url-filter":".*"},"action":{"type":"block"}},)"
           R"({"trigger":{"url-filter":"^)" +
           pattern + R"(:"},"action":{"type":"ignore-previous-rules"}},)" +
           R"({"trigger":{"url-filter":"^blob:)" + pattern +
           R"(:"},"action":{"type":"ignore-previous-rules"}}])";
}

constexpr std::array<std::string_view, 3> k_hint_features = {
    "LinkPreconnect", "LinkPreconnectEarlyHints", "LinkDNSPrefetch"};

struct PendingFilter {
    WebKitUserContentManager* manager;
    std::move_only_function<void(const std::string&)> done;
};

void filter_saved(GObject* store, GAsyncResult* result, gpointer data) {
    const std::unique_ptr<PendingFilter> pending(static_cast<PendingFilter*>(data));
    GError* failure = nullptr;
    WebKitUserContentFilter* filter = webkit_user_content_filter_store_save_finish(
        WEBKIT_USER_CONTENT_FILTER_STORE(store), result, &failure);
    if (filter == nullptr) {
        const bool cancelled = g_error_matches(failure, G_IO_ERROR, G_IO_ERROR_CANCELLED);
        const std::string reason = failure != nullptr ? failure->message : "unknown error";
        g_clear_error(&failure);
        g_object_unref(pending->manager);
        if (!cancelled) {
            pending->done(reason);
        }
        return;
    }
    webkit_user_content_manager_add_filter(pending->manager, filter);
    webkit_user_content_filter_unref(filter);
    g_object_unref(pending->manager);
    pending->done("");
}

}  // namespace

std::string route_network_nowhere(WebKitWebContext* context) {
    // Held once per process, as the web context is.
    static std::string held_error;
    static const int port = hold_refusing_port(held_error);
    if (port == 0) {
        return "cannot hold a loopback port: " + held_error;
    }
    const std::string proxy = "http://127.0.0.1:" + std::to_string(port);
    WebKitNetworkProxySettings* settings =
        webkit_network_proxy_settings_new(proxy.c_str(), nullptr);
    webkit_website_data_manager_set_network_proxy_settings(
        webkit_web_context_get_website_data_manager(context), WEBKIT_NETWORK_PROXY_MODE_CUSTOM,
        settings);
    webkit_network_proxy_settings_free(settings);
    return "";
}

void disable_network_hints(WebKitSettings* settings) {
    WebKitFeatureList* features = webkit_settings_get_all_features();
    for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
        WebKitFeature* feature = webkit_feature_list_get(features, i);
        const std::string_view name = webkit_feature_get_identifier(feature);
        for (const std::string_view hint : k_hint_features) {
            if (name == hint) {
                webkit_settings_set_feature_enabled(settings, feature, FALSE);
            }
        }
    }
    webkit_feature_list_unref(features);
}

void block_other_schemes(WebKitUserContentManager* manager, const std::string& scheme,
                         const std::string& store_path, GCancellable* cancel,
                         std::move_only_function<void(const std::string& error)> done) {
    WebKitUserContentFilterStore* store = webkit_user_content_filter_store_new(store_path.c_str());
    const std::string rules = rule_list(scheme);
    GBytes* source = g_bytes_new(rules.data(), rules.size());
    webkit_user_content_filter_store_save(
        store, "page-network", source, cancel, filter_saved,
        new PendingFilter{WEBKIT_USER_CONTENT_MANAGER(g_object_ref(manager)), std::move(done)});
    g_bytes_unref(source);
    g_object_unref(store);
}

}  // namespace corlen::desktop
