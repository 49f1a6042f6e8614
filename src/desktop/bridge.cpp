#include "desktop/bridge.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <utility>

#include "desktop/page_operations.hpp"
#include "infra/json.hpp"
#include "infra/logging.hpp"
#include "infra/text.hpp"

namespace corlen::desktop {
namespace {

namespace log = infra::log;
using commands::Answer;
using commands::Json;

constexpr std::string_view k_target = "tavo_corlen::desktop";

// A responder that answers in `window`, from whichever thread the answer comes.
Responder window_responder(const corlen_window& window, corlen_reply* reply) {
    return Responder([&window, reply](Answer answer) {
        const std::string& text = answer ? *answer : answer.error();
        window.reply(reply, answer ? 1 : 0, text.data(), text.size());
    });
}

// The message as the page-side interface posts it: {kind, name, args (JSON text) | bytes}.
struct Message {
    std::string kind;
    std::string name;
    commands::Payload payload;
};

std::expected<Message, std::string> read_message(const char* text, std::size_t size) {
    if (text == nullptr) {
        return std::unexpected(std::string("The message is not JSON"));
    }
    auto parsed = infra::parse_json_strict(std::string_view(text, size));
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

using DialogDone = std::move_only_function<void(bool accepted, const char* path)>;

void show_dialog(const corlen_window& window, corlen_dialog_kind kind, const std::string& title,
                 const std::string& message, DialogDone done) {
    window.show_dialog(
        window.self, kind, title.c_str(), message.c_str(),
        [](void* data, int accepted, const char* path) {
            const std::unique_ptr<DialogDone> held(static_cast<DialogDone*>(data));
            (*held)(accepted != 0, path);
        },
        new DialogDone(std::move(done)));
}

void open_address(const corlen_window& window, const std::string& address, Responder responder) {
    if (!is_openable_address(address)) {
        responder.answer(std::unexpected("Not an address to open: " + address));
        return;
    }
    char reason[512] = "";
    if (window.open_with_system(address.c_str(), reason, sizeof reason) == 0) {
        responder.answer(std::unexpected("Cannot open " + address + ": " + reason));
        return;
    }
    responder.answer(commands::encode_unit());
}

void send_event(const corlen_window* window, std::string_view event, const Json& payload) {
    if (window == nullptr) {
        return;
    }
    auto text = commands::encode(payload);
    if (!text) {
        log::warn(k_target, "Event {} not sent: {}", event, text.error());
        return;
    }
    const std::string name(event);
    window->emit_event(window->self, name.c_str(), text->c_str());
}

}  // namespace

corlen_address_kind classify_address(std::string_view address) {
    if (is_app_address(address)) {
        return CORLEN_ADDRESS_OWN;
    }
    if (may_navigate_to(address)) {
        return CORLEN_ADDRESS_SHOWN;
    }
    return is_openable_address(address) ? CORLEN_ADDRESS_OPENABLE : CORLEN_ADDRESS_REFUSED;
}

Bridge::Bridge(TaskSpawner spawn)
    : m_spawn(std::move(spawn)),
      m_window(std::make_shared<std::atomic<const corlen_window*>>(nullptr)) {}

void Bridge::attach(const corlen_window* window) {
    m_window->store(window);
}

void Bridge::receive(const char* page_address, const char* message, std::size_t size,
                     corlen_reply* reply) {
    const corlen_window& window = *m_window->load();
    Responder responder = window_responder(window, reply);
    // The grants hold only for the application's own pages in this window.
    if (page_address == nullptr || !is_app_address(page_address)) {
        log::warn(k_target, "Refused a bridge call from {}",
                  page_address != nullptr ? page_address : "no page");
        responder.answer(
            std::unexpected(std::string("Permission denied: calls are accepted only "
                                        "from the application's own pages")));
        return;
    }
    auto read = read_message(message, size);
    if (!read) {
        responder.answer(std::unexpected(std::move(read.error())));
        return;
    }
    if (read->kind == "op") {
        const Json* args = std::get_if<Json>(&read->payload);
        run_operation(window, read->name, args != nullptr ? *args : Json(nullptr),
                      std::move(responder));
        return;
    }
    CommandCall call{read->name, std::move(read->payload), std::move(responder),
                     [slot = m_window](std::string_view event, const Json& payload) {
                         send_event(slot->load(), event, payload);
                     }};
    if (!invoke_handler(call, m_spawn)) {
        call.responder.answer(std::unexpected(command_not_found_text(call.name)));
    }
}

void Bridge::run_operation(const corlen_window& window, const std::string& name, const Json& args,
                           Responder responder) {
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
            window.set_title(window.self, title.c_str());
            responder.answer(commands::encode_unit());
            return;
        case PageOperation::message:
        case PageOperation::ask:
        case PageOperation::confirm: {
            const corlen_dialog_kind kind =
                *operation == PageOperation::message ? CORLEN_DIALOG_MESSAGE
                : *operation == PageOperation::ask   ? CORLEN_DIALOG_ASK
                                                     : CORLEN_DIALOG_CONFIRM;
            show_dialog(window, kind, title, text_member(args, "message"),
                        [responder = std::move(responder)](bool accepted, const char*) mutable {
                            responder.answer(commands::encode(Json(accepted)));
                        });
            return;
        }
        case PageOperation::open_file:
        case PageOperation::save_file:
            show_dialog(
                window,
                *operation == PageOperation::save_file ? CORLEN_DIALOG_SAVE_FILE
                : is_folder_dialog(args)               ? CORLEN_DIALOG_OPEN_FOLDER
                                                       : CORLEN_DIALOG_OPEN_FILE,
                title, file_filters_text(file_dialog_filters(args)),
                [responder = std::move(responder)](bool, const char* path) mutable {
                    responder.answer(commands::encode(path == nullptr ? Json(nullptr)
                                                                      : Json(std::string(path))));
                });
            return;
        case PageOperation::open_address:
            open_address(window, text_member(args, "url"), std::move(responder));
            return;
    }
}

void Bridge::emit_event(const std::string& event, const Json& payload) {
    send_event(m_window->load(), event, payload);
}

}  // namespace corlen::desktop
