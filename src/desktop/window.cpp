#include "desktop/window.hpp"

#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "desktop/gtk_support.hpp"
#include "desktop/page_network.hpp"

// One page call's pending answer with the context its value must be made in. Created, answered
// and released on the main thread only.
struct corlen_reply {
    corlen_reply(WebKitScriptMessageReply* reply, JSCContext* context)
        : m_reply(webkit_script_message_reply_ref(reply)),
          m_context(JSC_CONTEXT(g_object_ref(context))) {}
    corlen_reply(const corlen_reply&) = delete;
    corlen_reply& operator=(const corlen_reply&) = delete;
    ~corlen_reply() {
        g_object_unref(m_context);
        webkit_script_message_reply_unref(m_reply);
    }

    void finish(bool ok, const std::string& text) {
        if (!ok) {
            webkit_script_message_reply_return_error_message(m_reply, text.c_str());
            return;
        }
        // The JSON text itself: the page parses it (page_api.js), since a value made here reaches
        // the page with the members of its objects in another order.
        JSCValue* value = jsc_value_new_string(m_context, text.c_str());
        webkit_script_message_reply_return_value(m_reply, value);
        g_object_unref(value);
    }

  private:
    WebKitScriptMessageReply* m_reply;
    JSCContext* m_context;
};

namespace corlen::desktop {
namespace {

constexpr std::string_view k_channel = "corlen";
constexpr int k_icon_size = 64;

// The page loads everything from its own scheme and reaches no other address, so a script that
// found its way in can send nothing out. Styles may be inline: Angular adds its components' styles
// as style elements while it runs, and with no outside address to load from they carry nothing
// away.
constexpr const char* k_page_policy =
    "default-src 'none'; script-src 'self'; style-src 'self' 'unsafe-inline'; font-src 'self'; "
    "img-src 'self'; connect-src 'self'; base-uri 'self'; form-action 'none'; "
    "frame-ancestors 'none'";

// Answers from any thread: the reply goes to the main thread with the answer, so its last
// reference is dropped there too.
void reply(corlen_reply* pending, int ok, const char* text, std::size_t size) {
    run_on_main_thread([pending = std::unique_ptr<corlen_reply>(pending), ok = ok != 0,
                        text = std::string(text, size)] { pending->finish(ok, text); });
}

bool shows_own_page(const corlen_window_host& host, WebKitWebView* view) {
    const char* uri = webkit_web_view_get_uri(view);
    return uri != nullptr && host.classify_address(uri) == CORLEN_ADDRESS_OWN;
}

void finish(WebKitURISchemeRequest* request, guint status, const char* bytes, std::size_t size,
            const char* media_type) {
    GBytes* held = g_bytes_new(bytes, size);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(held);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
    webkit_uri_scheme_response_set_status(response, status, nullptr);
    webkit_uri_scheme_response_set_content_type(response, media_type);
    // fetch() sees only the headers given here, the content type included.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_replace(headers, "Content-Type", media_type);
    soup_message_headers_replace(headers, "X-Content-Type-Options", "nosniff");
    soup_message_headers_replace(headers, "Content-Security-Policy", k_page_policy);
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(held);
}

void finish_not_found(WebKitURISchemeRequest* request) {
    finish(request, 404, "Not found", 9, "text/plain");
}

struct SchemeOwner {
    const corlen_window_host* host;
    WebKitWebView* view;
};

void serve_request(WebKitURISchemeRequest* request, gpointer data) {
    const auto* owner = static_cast<const SchemeOwner*>(data);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    if (webkit_uri_scheme_request_get_web_view(request) != owner->view ||
        owner->host->classify_address(uri) != CORLEN_ADDRESS_OWN) {
        finish_not_found(request);
        return;
    }
    const char* path = webkit_uri_scheme_request_get_path(request);
    owner->host->serve(
        owner->host->self, path == nullptr || *path == '\0' ? "/" : path,
        [](void* target, int status, const char* bytes, std::size_t size, const char* type) {
            finish(static_cast<WebKitURISchemeRequest*>(target), static_cast<guint>(status), bytes,
                   size, type);
        },
        request);
}

// The window only ever shows the application's own pages; a link the person clicked that leads
// elsewhere, in a new window or not, goes to the system's handler when it is a web, mail or
// telephone address.
gboolean decide_policy(WebKitWebView* /*view*/, WebKitPolicyDecision* decision,
                       WebKitPolicyDecisionType type, gpointer data) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
        return FALSE;
    }
    const auto& host = *static_cast<const corlen_window_host*>(data);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const std::string uri =
        webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const int kind = host.classify_address(uri.c_str());
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        (kind == CORLEN_ADDRESS_OWN || kind == CORLEN_ADDRESS_SHOWN)) {
        webkit_policy_decision_use(decision);
        return TRUE;
    }
    if (webkit_navigation_action_is_user_gesture(action) && kind == CORLEN_ADDRESS_OPENABLE) {
        std::array<char, 512> reason{};
        if (open_with_system(uri.c_str(), reason.data(), reason.size()) == 0) {
            log(host, CORLEN_LOG_WARN, "Cannot open " + uri + ": " + reason.data());
        }
    } else {
        log(host, CORLEN_LOG_WARN, "Refused to navigate to " + uri);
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
    show_dialog(parent,
                type == WEBKIT_SCRIPT_DIALOG_ALERT ? CORLEN_DIALOG_MESSAGE : CORLEN_DIALOG_CONFIRM,
                title != nullptr ? title : "", webkit_script_dialog_get_message(dialog),
                [dialog, type](bool accepted, const char*) {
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

WebKitWebView* make_view(const corlen_window_host& host, SchemeOwner* owner) {
    WebKitWebContext* web_context = webkit_web_context_get_default();
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
    webkit_security_manager_register_uri_scheme_as_secure(security, host.scheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, host.scheme);
    webkit_web_context_register_uri_scheme(web_context, host.scheme, serve_request, owner, nullptr);

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    WebKitUserScript* script =
        webkit_user_script_new(host.page_script, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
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
    disable_network_hints(settings);
    g_signal_connect(view, "decide-policy", G_CALLBACK(decide_policy),
                     const_cast<corlen_window_host*>(&host));
    g_signal_connect(view, "create", G_CALLBACK(refuse_new_view), nullptr);
    g_signal_connect(view, "script-dialog", G_CALLBACK(show_script_dialog), nullptr);
    return view;
}

}  // namespace

Window::Window(const corlen_window_host& host)
    : m_host(host),
      m_table{.self = this,
              .reply = reply,
              .set_title = set_title,
              .show_dialog = show_dialog,
              .open_with_system = open_with_system,
              .emit_event = emit_event} {
    // Before anything of the web context runs, so that no load ever goes out directly.
    const std::string unrouted = route_network_nowhere(webkit_web_context_get_default());
    // The scheme handler is registered once per process and lives as long as it.
    static SchemeOwner owner{};
    owner.host = &m_host;
    m_view = make_view(m_host, &owner);
    owner.view = m_view;

    m_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* window = GTK_WINDOW(m_window);
    gtk_window_set_role(window, m_host.label);
    gtk_window_set_title(window, m_host.title);
    gtk_window_set_default_size(window, m_host.width, m_host.height);
    GdkGeometry limits{};
    limits.min_width = m_host.min_width;
    limits.min_height = m_host.min_height;
    gtk_window_set_geometry_hints(window, nullptr, &limits, GDK_HINT_MIN_SIZE);
    GdkPixbuf* icon = make_icon();
    gtk_window_set_icon(window, icon);
    g_object_unref(icon);
    gtk_container_add(GTK_CONTAINER(m_window), GTK_WIDGET(m_view));
    g_signal_connect(m_window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                         static_cast<Window*>(self)->m_window = nullptr;
                         gtk_main_quit();
                     }),
                     this);

    m_manager =
        WEBKIT_USER_CONTENT_MANAGER(g_object_ref(webkit_web_view_get_user_content_manager(m_view)));
    const std::string channel(k_channel);
    webkit_user_content_manager_register_script_message_handler_with_reply(
        m_manager, channel.c_str(), nullptr);
    m_handler_id =
        g_signal_connect(m_manager, ("script-message-with-reply-received::" + channel).c_str(),
                         G_CALLBACK(&Window::on_message), this);
    m_host.attach(m_host.self, &m_table);

    gtk_widget_show_all(m_window);
    gtk_window_present(window);
    if (!unrouted.empty()) {
        log(m_host, CORLEN_LOG_ERROR,
            "The page is not shown: its network cannot be closed: " + unrouted);
        return;
    }
    load_entry_page();
}

// Once the rule that blocks other schemes is in place; without it (its store cannot be
// written) the page still loads, as the proxy and the page's policy keep it off the network.
void Window::load_entry_page() {
    m_cancel = g_cancellable_new();
    // Beside WebKit's own cache of this program.
    const char* program = g_get_prgname();
    gchar* store = g_build_filename(g_get_user_cache_dir(), program != nullptr ? program : "webkit",
                                    "ContentRuleLists", nullptr);
    block_other_schemes(
        m_manager, m_host.scheme, store, m_cancel, [this](const std::string& error) {
            if (!error.empty()) {
                log(m_host, CORLEN_LOG_WARN, "No content rule blocks other schemes: " + error);
            }
            webkit_web_view_load_uri(m_view, m_host.entry_address);
        });
    g_free(store);
}

Window::~Window() {
    if (m_cancel != nullptr) {
        g_cancellable_cancel(m_cancel);
        g_object_unref(m_cancel);
    }
    m_host.attach(m_host.self, nullptr);
    g_signal_handler_disconnect(m_manager, m_handler_id);
    webkit_user_content_manager_unregister_script_message_handler(m_manager,
                                                                  std::string(k_channel).c_str());
    g_object_unref(m_manager);
    if (m_window != nullptr) {
        gtk_widget_destroy(m_window);
    }
}

gboolean Window::on_message(WebKitUserContentManager* /*manager*/, JSCValue* value,
                            WebKitScriptMessageReply* reply, gpointer self) {
    const auto* window = static_cast<const Window*>(self);
    auto* pending = new corlen_reply(reply, jsc_value_get_context(value));
    gchar* text = jsc_value_to_json(value, 0);
    window->m_host.receive(window->m_host.self, webkit_web_view_get_uri(window->m_view), text,
                           text != nullptr ? std::strlen(text) : 0, pending);
    g_free(text);
    return TRUE;
}

void Window::set_title(void* self, const char* title) {
    auto* window = static_cast<Window*>(self);
    if (window->m_window != nullptr) {
        gtk_window_set_title(GTK_WINDOW(window->m_window), title);
    }
}

void Window::show_dialog(void* self, int kind, const char* title, const char* message,
                         corlen_dialog_done done, void* data) {
    auto* window = static_cast<Window*>(self);
    desktop::show_dialog(
        GTK_WINDOW(window->m_window), static_cast<corlen_dialog_kind>(kind), title, message,
        [done, data](bool accepted, const char* path) { done(data, accepted ? 1 : 0, path); });
}

void Window::emit_event(void* self, const char* event, const char* payload) {
    run_on_main_thread([window = static_cast<Window*>(self), event = std::string(event),
                        payload = std::string(payload)] {
        if (!shows_own_page(window->m_host, window->m_view)) {
            return;
        }
        GVariantBuilder builder;
        g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add(&builder, "{sv}", "event", g_variant_new_string(event.c_str()));
        g_variant_builder_add(&builder, "{sv}", "payload", g_variant_new_string(payload.c_str()));
        webkit_web_view_call_async_javascript_function(
            window->m_view,
            "if (window.__CORLEN__) { window.__CORLEN__.deliverEvent(event, payload); }", -1,
            g_variant_builder_end(&builder), nullptr, nullptr, nullptr, nullptr, nullptr);
    });
}

}  // namespace corlen::desktop
