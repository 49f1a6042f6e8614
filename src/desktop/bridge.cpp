#include "desktop/bridge.hpp"

#include <memory>
#include <string_view>
#include <utility>

#include "desktop/app_context.hpp"
#include "desktop/gtk_support.hpp"
#include "desktop/page_operations.hpp"
#include "infra/json.hpp"
#include "infra/logging.hpp"
#include "infra/text.hpp"

namespace corlen::desktop {
namespace {

namespace log = infra::log;
using commands::Answer;
using commands::Json;

constexpr std::string_view k_channel = "corlen";
constexpr std::string_view k_target = "tavo_corlen::desktop";

// One message's reply with the context its value must be made in. Created, answered and released
// on the main thread only.
class PendingReply {
  public:
    PendingReply(WebKitScriptMessageReply* reply, JSCContext* context)
        : m_reply(webkit_script_message_reply_ref(reply)),
          m_context(JSC_CONTEXT(g_object_ref(context))) {}
    PendingReply(const PendingReply&) = delete;
    PendingReply& operator=(const PendingReply&) = delete;
    ~PendingReply() {
        g_object_unref(m_context);
        webkit_script_message_reply_unref(m_reply);
    }

    void finish(const Answer& answer) {
        if (!answer) {
            webkit_script_message_reply_return_error_message(m_reply, answer.error().c_str());
            return;
        }
        JSCValue* value = jsc_value_new_from_json(m_context, answer->c_str());
        if (value == nullptr) {
            webkit_script_message_reply_return_error_message(m_reply,
                                                             "The answer is not valid JSON");
            return;
        }
        webkit_script_message_reply_return_value(m_reply, value);
        g_object_unref(value);
    }

  private:
    WebKitScriptMessageReply* m_reply;
    JSCContext* m_context;
};

// A responder that may answer from any thread: the reply is moved to the main thread with the
// answer, so its last reference is dropped there too.
Responder main_thread_responder(WebKitScriptMessageReply* reply, JSCValue* value) {
    auto pending = std::make_unique<PendingReply>(reply, jsc_value_get_context(value));
    return Responder([pending = std::move(pending)](Answer answer) mutable {
        run_on_main_thread([pending = std::move(pending), answer = std::move(answer)] {
            pending->finish(answer);
        });
    });
}

bool shows_own_page(WebKitWebView* view) {
    const char* uri = webkit_web_view_get_uri(view);
    return uri != nullptr && is_app_address(uri);
}

// The message as the page-side interface posts it: {kind, name, args (JSON text) | bytes}.
struct Message {
    std::string kind;
    std::string name;
    commands::Payload payload;
};

std::expected<Message, std::string> read_message(JSCValue* value) {
    gchar* text = jsc_value_to_json(value, 0);
    if (text == nullptr) {
        return std::unexpected(std::string("The message is not JSON"));
    }
    auto parsed = infra::parse_json_strict(text);
    g_free(text);
    if (!parsed || !parsed->is_object() || !(*parsed)["kind"].is_string() ||
        !(*parsed)["name"].is_string()) {
        return std::unexpected(std::string("The message is not a call of the page interface"));
    }
    Message message{(*parsed)["kind"].get<std::string>(), (*parsed)["name"].get<std::string>(),
                    Json(nullptr)};
    if (const auto bytes = parsed->find("bytes"); bytes != parsed->end() && bytes->is_array()) {
        commands::RawBytes raw;
        for (const Json& byte : *bytes) {
            raw.bytes.push_back(byte.is_number_unsigned() ? byte.get<std::uint8_t>() : 0);
        }
        message.payload = std::move(raw);
        return message;
    }
    const auto args = parsed->find("args");
    if (args == parsed->end() || !args->is_string()) {
        return message;
    }
    auto payload = infra::parse_json_strict(args->get<std::string>());
    if (!payload) {
        return std::unexpected(error::app_error_display(payload.error()));
    }
    message.payload = std::move(*payload);
    return message;
}

std::string text_member(const Json& args, std::string_view key) {
    const auto found = args.is_object() ? args.find(key) : args.end();
    return found != args.end() && found->is_string() ? found->get<std::string>() : std::string();
}

void open_address(const std::string& address, Responder responder) {
    if (!is_openable_address(address)) {
        responder.answer(std::unexpected("Not an address to open: " + address));
        return;
    }
    if (auto opened = open_with_system(address); !opened) {
        responder.answer(std::unexpected("Cannot open " + address + ": " + opened.error()));
        return;
    }
    responder.answer(commands::encode_unit());
}

}  // namespace

Bridge::Bridge(GtkWindow* window, WebKitWebView* view, TaskSpawner spawn)
    : m_window(window),
      m_view(view),
      m_manager(WEBKIT_USER_CONTENT_MANAGER(
          g_object_ref(webkit_web_view_get_user_content_manager(view)))),
      m_spawn(std::move(spawn)) {
    const std::string channel(k_channel);
    webkit_user_content_manager_register_script_message_handler_with_reply(
        m_manager, channel.c_str(), nullptr);
    m_handler_id =
        g_signal_connect(m_manager, ("script-message-with-reply-received::" + channel).c_str(),
                         G_CALLBACK(&Bridge::on_message), this);
}

Bridge::~Bridge() {
    g_signal_handler_disconnect(m_manager, m_handler_id);
    webkit_user_content_manager_unregister_script_message_handler(m_manager,
                                                                  std::string(k_channel).c_str());
    g_object_unref(m_manager);
}

gboolean Bridge::on_message(WebKitUserContentManager* /*manager*/, JSCValue* value,
                            WebKitScriptMessageReply* reply, gpointer self) {
    static_cast<Bridge*>(self)->handle(value, reply);
    return TRUE;
}

void Bridge::handle(JSCValue* value, WebKitScriptMessageReply* reply) {
    Responder responder = main_thread_responder(reply, value);
    // The grants hold only for the application's own pages in this window.
    if (!shows_own_page(m_view)) {
        const char* uri = webkit_web_view_get_uri(m_view);
        log::warn(k_target, "Refused a bridge call from {}", uri != nullptr ? uri : "no page");
        responder.answer(
            std::unexpected(std::string("Permission denied: calls are accepted only "
                                        "from the application's own pages")));
        return;
    }
    auto message = read_message(value);
    if (!message) {
        responder.answer(std::unexpected(std::move(message.error())));
        return;
    }
    if (message->kind == "op") {
        const Json* args = std::get_if<Json>(&message->payload);
        run_operation(message->name, args != nullptr ? *args : Json(nullptr), std::move(responder));
        return;
    }
    CommandCall call{message->name, std::move(message->payload), std::move(responder)};
    if (!invoke_handler(call, m_spawn)) {
        call.responder.answer(std::unexpected(command_not_found_text(call.name)));
    }
}

void Bridge::run_operation(const std::string& name, const Json& args, Responder responder) {
    const auto operation = find_page_operation(name);
    if (!operation) {
        log::warn(k_target, "Refused the page operation {}",
                  infra::escape_control_characters(name));
        responder.answer(std::unexpected(refused_operation_text(name)));
        return;
    }
    const std::string title = text_member(args, "title");
    switch (*operation) {
        case PageOperation::set_title:
            gtk_window_set_title(m_window, title.c_str());
            responder.answer(commands::encode_unit());
            return;
        case PageOperation::message:
        case PageOperation::ask:
        case PageOperation::confirm: {
            const DialogButtons buttons = *operation == PageOperation::message ? DialogButtons::ok
                                          : *operation == PageOperation::ask
                                              ? DialogButtons::yes_no
                                              : DialogButtons::ok_cancel;
            show_message_dialog(m_window, title, text_member(args, "message"), buttons,
                                [responder = std::move(responder)](bool flag) mutable {
                                    responder.answer(commands::encode(Json(flag)));
                                });
            return;
        }
        case PageOperation::open_file:
        case PageOperation::save_file:
            show_file_dialog(
                m_window,
                *operation == PageOperation::open_file ? FileDialog::open : FileDialog::save, title,
                file_dialog_filters(args),
                [responder = std::move(responder)](std::string path) mutable {
                    responder.answer(
                        commands::encode(path.empty() ? Json(nullptr) : Json(std::move(path))));
                });
            return;
        case PageOperation::open_address:
            open_address(text_member(args, "url"), std::move(responder));
            return;
    }
}

void Bridge::emit_event(const std::string& event, const Json& payload) {
    auto text = commands::encode(payload);
    if (!text) {
        log::warn(k_target, "Event {} not sent: {}", event, text.error());
        return;
    }
    run_on_main_thread([view = m_view, event, text = std::move(*text)] {
        if (!shows_own_page(view)) {
            return;
        }
        GVariantBuilder builder;
        g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add(&builder, "{sv}", "event", g_variant_new_string(event.c_str()));
        g_variant_builder_add(&builder, "{sv}", "payload", g_variant_new_string(text.c_str()));
        webkit_web_view_call_async_javascript_function(
            view, "if (window.__CORLEN__) { window.__CORLEN__.deliverEvent(event, payload); }", -1,
            g_variant_builder_end(&builder), nullptr, nullptr, nullptr, nullptr, nullptr);
    });
}

}  // namespace corlen::desktop
