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

using DialogDone = std::move_only_function<void(bool accepted, const char* path)>;

GtkWidget* message_dialog(GtkWindow* parent, corlen_dialog_kind kind, const std::string& message) {
    const GtkButtonsType buttons = kind == CORLEN_DIALOG_MESSAGE ? GTK_BUTTONS_OK
                                   : kind == CORLEN_DIALOG_ASK   ? GTK_BUTTONS_YES_NO
                                                                 : GTK_BUTTONS_OK_CANCEL;
    const GtkMessageType type =
        kind == CORLEN_DIALOG_MESSAGE ? GTK_MESSAGE_INFO : GTK_MESSAGE_QUESTION;
    // "%s": the page's text is never a format.
    return gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, type, buttons, "%s", message.c_str());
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

// `filters`: one line per filter, its name then its extensions, tab-separated.
void add_filters(GtkFileChooser* chooser, const std::string& filters) {
    gchar** lines = g_strsplit(filters.c_str(), "\n", -1);
    for (gchar** line = lines; *line != nullptr; ++line) {
        gchar** fields = g_strsplit(*line, "\t", -1);
        if (fields[0] != nullptr && fields[1] != nullptr) {
            GtkFileFilter* filter = gtk_file_filter_new();
            gtk_file_filter_set_name(filter, fields[0]);
            for (gchar** extension = fields + 1; *extension != nullptr; ++extension) {
                gtk_file_filter_add_pattern(filter, any_case_pattern(*extension).c_str());
            }
            gtk_file_chooser_add_filter(chooser, filter);  // takes the reference
        }
        g_strfreev(fields);
    }
    g_strfreev(lines);
}

GtkWidget* file_dialog(GtkWindow* parent, corlen_dialog_kind kind, const std::string& title) {
    const bool open = kind != CORLEN_DIALOG_SAVE_FILE;
    const GtkFileChooserAction action = kind == CORLEN_DIALOG_SAVE_FILE ? GTK_FILE_CHOOSER_ACTION_SAVE
                                        : kind == CORLEN_DIALOG_OPEN_FOLDER
                                            ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                            : GTK_FILE_CHOOSER_ACTION_OPEN;
    GtkWidget* dialog = gtk_file_chooser_dialog_new(
        title.c_str(), parent, action,
        "_Cancel", GTK_RESPONSE_CANCEL, open ? "_Open" : "_Save", GTK_RESPONSE_ACCEPT, nullptr);
    gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
    gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(dialog), TRUE);
    if (kind == CORLEN_DIALOG_OPEN_FOLDER) {
        // Without a folder of its own the chooser opens on its recent files, where no folder can
        // be chosen.
        gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), g_get_home_dir());
    }
    return dialog;
}

}  // namespace

void run_on_main_thread(Job job) {
    g_idle_add_full(G_PRIORITY_DEFAULT, run_job, new Job(std::move(job)), delete_job);
}

void show_dialog(GtkWindow* parent, corlen_dialog_kind kind, const std::string& title,
                 const std::string& message, DialogDone done) {
    if (kind == CORLEN_DIALOG_OPEN_FILE || kind == CORLEN_DIALOG_SAVE_FILE ||
        kind == CORLEN_DIALOG_OPEN_FOLDER) {
        GtkWidget* dialog = file_dialog(parent, kind, title);
        add_filters(GTK_FILE_CHOOSER(dialog), message);
        connect_response(dialog, [done = std::move(done)](GtkDialog* self, gint response) mutable {
            gchar* chosen = response == GTK_RESPONSE_ACCEPT
                                ? gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(self))
                                : nullptr;
            done(chosen != nullptr, chosen);
            g_free(chosen);
        });
        gtk_widget_show(dialog);
        return;
    }
    GtkWidget* dialog = message_dialog(parent, kind, message);
    gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    connect_response(dialog, [done = std::move(done)](GtkDialog*, gint response) mutable {
        done(response == GTK_RESPONSE_OK || response == GTK_RESPONSE_YES, nullptr);
    });
    gtk_widget_show(dialog);
}

int open_with_system(const char* address, char* reason, std::size_t reason_size) {
    GError* failure = nullptr;
    if (g_app_info_launch_default_for_uri(address, nullptr, &failure)) {
        return 1;
    }
    if (reason_size > 0) {
        g_strlcpy(reason, failure != nullptr ? failure->message : "unknown error", reason_size);
    }
    g_clear_error(&failure);
    return 0;
}

void log(const corlen_window_host& host, corlen_log_level level, const std::string& message) {
    host.log(level, "tavo_corlen::desktop", message.c_str());
}

}  // namespace corlen::desktop
