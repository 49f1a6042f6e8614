#include "desktop/gtk_support.hpp"

#include <memory>
#include <utility>

namespace corlen::desktop {
namespace {

using Job = std::move_only_function<void()>;

gboolean run_job(gpointer data) {
    (*static_cast<Job*>(data))();
    return G_SOURCE_REMOVE;
}

void delete_job(gpointer data) {
    delete static_cast<Job*>(data);
}

template <class Callback>
void connect_response(GtkWidget* dialog, Callback callback) {
    using Held = Callback;
    g_signal_connect_data(
        dialog, "response", G_CALLBACK(+[](GtkDialog* self, gint response, gpointer data) {
            (*static_cast<Held*>(data))(self, response);
            gtk_widget_destroy(GTK_WIDGET(self));
        }),
        new Held(std::move(callback)),
        [](gpointer data, GClosure*) { delete static_cast<Held*>(data); }, G_CONNECT_DEFAULT);
}

// GTK 3 matches patterns with letter case; "*.[jJ][sS][oO][nN]" does not.
std::string any_case_pattern(const std::string& extension) {
    std::string pattern = "*.";
    for (const char c : extension) {
        const auto lower = static_cast<char>(g_ascii_tolower(c));
        const auto upper = static_cast<char>(g_ascii_toupper(c));
        pattern += lower == upper ? std::string(1, c) : std::string{'[', lower, upper, ']'};
    }
    return pattern;
}

}  // namespace

void run_on_main_thread(Job job) {
    g_idle_add_full(G_PRIORITY_DEFAULT, run_job, new Job(std::move(job)), delete_job);
}

void show_message_dialog(GtkWindow* parent, const std::string& title, const std::string& message,
                         DialogButtons buttons, std::move_only_function<void(bool)> done) {
    const GtkButtonsType type = buttons == DialogButtons::ok       ? GTK_BUTTONS_OK
                                : buttons == DialogButtons::yes_no ? GTK_BUTTONS_YES_NO
                                                                   : GTK_BUTTONS_OK_CANCEL;
    const GtkMessageType kind =
        buttons == DialogButtons::ok ? GTK_MESSAGE_INFO : GTK_MESSAGE_QUESTION;
    // "%s": the page's text is never a format.
    GtkWidget* dialog =
        gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, kind, type, "%s", message.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    connect_response(dialog, [done = std::move(done)](GtkDialog*, gint response) mutable {
        done(response == GTK_RESPONSE_OK || response == GTK_RESPONSE_YES);
    });
    gtk_widget_show(dialog);
}

void show_file_dialog(GtkWindow* parent, FileDialog kind, const std::string& title,
                      std::span<const FileFilter> filters,
                      std::move_only_function<void(std::string)> done) {
    const bool open = kind == FileDialog::open;
    GtkWidget* dialog = gtk_file_chooser_dialog_new(
        title.c_str(), parent, open ? GTK_FILE_CHOOSER_ACTION_OPEN : GTK_FILE_CHOOSER_ACTION_SAVE,
        "_Cancel", GTK_RESPONSE_CANCEL, open ? "_Open" : "_Save", GTK_RESPONSE_ACCEPT, nullptr);
    gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
    gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(dialog), TRUE);
    for (const FileFilter& choice : filters) {
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, choice.name.c_str());
        for (const std::string& extension : choice.extensions) {
            gtk_file_filter_add_pattern(filter, any_case_pattern(extension).c_str());
        }
        gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(dialog), filter);  // takes the reference
    }
    connect_response(dialog, [done = std::move(done)](GtkDialog* self, gint response) mutable {
        std::string path;
        if (response == GTK_RESPONSE_ACCEPT) {
            gchar* chosen = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(self));
            if (chosen != nullptr) {
                path = chosen;
                g_free(chosen);
            }
        }
        done(std::move(path));
    });
    gtk_widget_show(dialog);
}

std::expected<void, std::string> open_with_system(const std::string& address) {
    GError* failure = nullptr;
    if (!g_app_info_launch_default_for_uri(address.c_str(), nullptr, &failure)) {
        std::string reason = failure != nullptr ? failure->message : "unknown error";
        g_clear_error(&failure);
        return std::unexpected(std::move(reason));
    }
    return {};
}

}  // namespace corlen::desktop
