#include "desktop/window.hpp"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "desktop/gtk_support.hpp"
#include "desktop/page_api_script.hpp"
#include "desktop/page_operations.hpp"
#include "infra/logging.hpp"

namespace corlen::desktop {
namespace {

namespace log = infra::log;

constexpr std::string_view k_target = "tavo_corlen::desktop";
constexpr int k_icon_size = 64;

void finish(WebKitURISchemeRequest* request, guint status, std::string_view media_type,
            std::string bytes) {
    const std::string type(media_type);
    const auto size = static_cast<gint64>(bytes.size());
    GBytes* held = g_bytes_new(bytes.data(), bytes.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(held);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
    webkit_uri_scheme_response_set_status(response, status, nullptr);
    webkit_uri_scheme_response_set_content_type(response, type.c_str());
    // fetch() sees only the headers given here, the content type included.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_replace(headers, "Content-Type", type.c_str());
    soup_message_headers_replace(headers, "X-Content-Type-Options", "nosniff");
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(held);
}

void finish_not_found(WebKitURISchemeRequest* request) {
    finish(request, 404, "text/plain", "Not found");
}

struct SchemeOwner {
    const AppContext* context;
    WebKitWebView* view;
};

void serve_request(WebKitURISchemeRequest* request, gpointer data) {
    const auto* owner = static_cast<const SchemeOwner*>(data);
    const std::string_view uri = webkit_uri_scheme_request_get_uri(request);
    if (webkit_uri_scheme_request_get_web_view(request) != owner->view || !is_app_address(uri)) {
        finish_not_found(request);
        return;
    }
    const char* path = webkit_uri_scheme_request_get_path(request);
    auto served =
        serve_embedded_file(owner->context->files, path == nullptr || *path == '\0' ? "/" : path);
    if (!served) {
        log::error(k_target, "Cannot serve {}: {}", uri, served.error());
        finish_not_found(request);
    } else if (!*served) {
        finish_not_found(request);
    } else {
        finish(request, 200, (*served)->media_type, std::move((*served)->bytes));
    }
}

// The window only ever shows the application's own pages; a link the person clicked that leads
// elsewhere, in a new window or not, goes to the system's handler when it is a web, mail or
// telephone address.
gboolean decide_policy(WebKitWebView* /*view*/, WebKitPolicyDecision* decision,
                       WebKitPolicyDecisionType type, gpointer /*data*/) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
        return FALSE;
    }
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const std::string uri =
        webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && may_navigate_to(uri)) {
        webkit_policy_decision_use(decision);
        return TRUE;
    }
    if (webkit_navigation_action_is_user_gesture(action) && is_openable_address(uri)) {
        if (auto opened = open_with_system(uri); !opened) {
            log::warn(k_target, "Cannot open {}: {}", uri, opened.error());
        }
    } else {
        log::warn(k_target, "Refused to navigate to {}", uri);
    }
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

GtkWidget* refuse_new_view(WebKitWebView* /*view*/, WebKitNavigationAction* /*action*/,
                           gpointer /*data*/) {
    return nullptr;
}

// The page's alert and confirm prompts as native dialogs; confirm goes ahead only on OK.
gboolean show_script_dialog(WebKitWebView* view, WebKitScriptDialog* dialog, gpointer /*data*/) {
    const WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(dialog);
    if (type != WEBKIT_SCRIPT_DIALOG_ALERT && type != WEBKIT_SCRIPT_DIALOG_CONFIRM) {
        return FALSE;
    }
    webkit_script_dialog_ref(dialog);
    GtkWindow* parent = GTK_WINDOW(gtk_widget_get_toplevel(GTK_WIDGET(view)));
    const char* title = gtk_window_get_title(parent);
    show_message_dialog(
        parent, title != nullptr ? title : "", webkit_script_dialog_get_message(dialog),
        type == WEBKIT_SCRIPT_DIALOG_ALERT ? DialogButtons::ok : DialogButtons::ok_cancel,
        [dialog, type](bool accepted) {
            if (type == WEBKIT_SCRIPT_DIALOG_CONFIRM) {
                webkit_script_dialog_confirm_set_confirmed(dialog, accepted);
            }
            webkit_script_dialog_close(dialog);
            webkit_script_dialog_unref(dialog);
        });
    return TRUE;
}

// The default window icon: the brand's violet gradient, drawn rather than stored.
GdkPixbuf* make_icon() {
    GdkPixbuf* icon = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, k_icon_size, k_icon_size);
    guchar* pixels = gdk_pixbuf_get_pixels(icon);
    const int stride = gdk_pixbuf_get_rowstride(icon);
    constexpr std::array<int, 3> from = {0x63, 0x66, 0xf1};
    constexpr std::array<int, 3> to = {0x8b, 0x5c, 0xf6};
    for (int y = 0; y < k_icon_size; ++y) {
        for (int x = 0; x < k_icon_size; ++x) {
            guchar* pixel = pixels + y * stride + x * 4;
            const int step = x + y;  // 0 to 126 along the diagonal
            for (std::size_t c = 0; c < 3; ++c) {
                pixel[c] = static_cast<guchar>(from[c] + (to[c] - from[c]) * step / 126);
            }
            pixel[3] = 0xff;
        }
    }
    return icon;
}

WebKitWebView* make_view(SchemeOwner* owner) {
    WebKitWebContext* web_context = webkit_web_context_get_default();
    const std::string scheme(k_app_scheme);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
    webkit_web_context_register_uri_scheme(web_context, scheme.c_str(), serve_request, owner,
                                           nullptr);

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    WebKitUserScript* script = webkit_user_script_new(
        std::string(k_page_api_script).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);

    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context,
                                              "user-content-manager", content, nullptr));
    g_object_unref(content);
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    // The page's console goes to the program's standard output, beside its log.
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    g_signal_connect(view, "decide-policy", G_CALLBACK(decide_policy), nullptr);
    g_signal_connect(view, "create", G_CALLBACK(refuse_new_view), nullptr);
    g_signal_connect(view, "script-dialog", G_CALLBACK(show_script_dialog), nullptr);
    return view;
}

}  // namespace

Window::Window(const AppContext& context, TaskSpawner spawn) : m_context(context) {
    // The scheme handler is registered once per process and lives as long as it.
    static SchemeOwner owner{};
    owner.context = &m_context;
    m_view = make_view(&owner);
    owner.view = m_view;

    const WindowSettings& settings = m_context.window;
    m_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_role(GTK_WINDOW(m_window), std::string(settings.label).c_str());
    gtk_window_set_title(GTK_WINDOW(m_window), std::string(settings.title).c_str());
    gtk_window_set_default_size(GTK_WINDOW(m_window), settings.width, settings.height);
    GdkGeometry limits{};
    limits.min_width = settings.min_width;
    limits.min_height = settings.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(m_window), nullptr, &limits, GDK_HINT_MIN_SIZE);
    GdkPixbuf* icon = make_icon();
    gtk_window_set_icon(GTK_WINDOW(m_window), icon);
    g_object_unref(icon);
    gtk_container_add(GTK_CONTAINER(m_window), GTK_WIDGET(m_view));
    g_signal_connect(m_window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                         static_cast<Window*>(self)->m_window = nullptr;
                         gtk_main_quit();
                     }),
                     this);

    m_bridge = std::make_unique<Bridge>(GTK_WINDOW(m_window), m_view, std::move(spawn));
    gtk_widget_show_all(m_window);
    gtk_window_present(GTK_WINDOW(m_window));
    webkit_web_view_load_uri(
        m_view, (std::string(k_app_origin) + std::string(settings.entry_page)).c_str());
}

Window::~Window() {
    m_bridge.reset();
    if (m_window != nullptr) {
        gtk_widget_destroy(m_window);
    }
}

}  // namespace corlen::desktop
