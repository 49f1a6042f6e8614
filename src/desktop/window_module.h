/* The one boundary between the program and its window module: the shared object beside the
 * executable that alone links GTK 3 and WebKitGTK, opened only in desktop mode, so that the
 * command line and the daemon load none of those libraries and a server can do without them.
 *
 * Plain C, so no C++ type of either side crosses it. The module exports one symbol,
 * `corlen_window_entry`; everything else it needs of the program (the window's settings, the
 * embedded files, the page's calls, the log) comes through the host table, and the program
 * reaches the window only through the window table the module hands back.
 *
 * Threads: every function runs on the window's main thread (the one that called `run`) unless
 * it says otherwise. Texts are UTF-8, NUL-terminated unless a size is given, and belong to the
 * caller: a callee copies what it keeps beyond the call. */
#ifndef CORLEN_DESKTOP_WINDOW_MODULE_H
#define CORLEN_DESKTOP_WINDOW_MODULE_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The module's file name, looked for in the executable's own directory, and its entry symbol. */
#define CORLEN_WINDOW_MODULE_FILE "tavo-corlen-window.so"
#define CORLEN_WINDOW_MODULE_ENTRY "corlen_window_entry"

enum corlen_log_level {
    CORLEN_LOG_DEBUG = 1,
    CORLEN_LOG_INFO = 2,
    CORLEN_LOG_WARN = 3,
    CORLEN_LOG_ERROR = 4,
};

/* What an address is to the window. */
enum corlen_address_kind {
    CORLEN_ADDRESS_REFUSED = 0,  /* neither shown nor opened */
    CORLEN_ADDRESS_OWN = 1,      /* one of the application's own pages: shown, its calls answered */
    CORLEN_ADDRESS_SHOWN = 2,    /* shown without the bridge: about:blank, the page's blobs */
    CORLEN_ADDRESS_OPENABLE = 3, /* handed to the system's handler when the person clicked it */
};

enum corlen_dialog_kind {
    CORLEN_DIALOG_MESSAGE = 1,   /* answers accepted = 1 */
    CORLEN_DIALOG_ASK = 2,       /* Yes / No */
    CORLEN_DIALOG_CONFIRM = 3,   /* OK / Cancel */
    CORLEN_DIALOG_OPEN_FILE = 4, /* answers the chosen path, NULL when cancelled */
    CORLEN_DIALOG_SAVE_FILE = 5,
    CORLEN_DIALOG_OPEN_FOLDER = 6, /* answers the chosen folder, NULL when cancelled */
};

enum corlen_window_end {
    CORLEN_WINDOW_CLOSED = 0,     /* the person closed the window */
    CORLEN_WINDOW_NO_DISPLAY = 1, /* no display could be opened; nothing was shown */
};

/* The pending answer of one page call; the module's until answered. */
typedef struct corlen_reply corlen_reply;

/* Called with the answer of a dialog: `accepted` for the message kinds, `path` for the file
 * kinds. */
typedef void (*corlen_dialog_done)(void* data, int accepted, const char* path);

/* Called by `serve` with the file for a request of the application's scheme, or status 404. */
typedef void (*corlen_serve_done)(void* data, int status, const char* bytes, size_t size,
                                  const char* media_type);

/* The window, as the module hands it to the program. Valid from `attach` to the process's end. */
typedef struct corlen_window {
    void* self;
    /* Answers a page call, once: a JSON text when `ok`, else an error text. Any thread; the
     * module takes the text over to the main thread itself. */
    void (*reply)(corlen_reply* reply, int ok, const char* text, size_t size);
    void (*set_title)(void* self, const char* title);
    /* Shows a dialog over the window without blocking the event loop; `done` runs once it is
     * closed. For the file kinds `message` holds the filters offered, the first one chosen: one
     * line each, its name then each extension (letters and digits, no dot), tab-separated;
     * empty for none. */
    void (*show_dialog)(void* self, int kind, const char* title, const char* message,
                        corlen_dialog_done done, void* data);
    /* Hands `address` to the system's default handler: 1 on success, else 0 with the reason in
     * `reason`. */
    int (*open_with_system)(const char* address, char* reason, size_t reason_size);
    /* Hands an event with its payload (a JSON text) to the page's listeners. Any thread. */
    void (*emit_event)(void* self, const char* event, const char* payload);
} corlen_window;

/* The program, as the module sees it. */
typedef struct corlen_window_host {
    /* First member in every build: the module refuses a host of another build and the host
     * refuses a module of another. */
    const char* build_id;
    void* self;

    const char* label;
    const char* title;
    int width, height, min_width, min_height; /* inner size in logical pixels */
    const char* scheme;                       /* the application's own scheme: "app" */
    const char* entry_address;                /* the first page to load */
    const char* page_script;                  /* injected into the top frame of every page */

    /* Any thread. `message` is one line's text without the level and target. */
    void (*log)(int level, const char* target, const char* message);
    /* One of `enum corlen_address_kind`. Any thread. */
    int (*classify_address)(const char* address);
    /* Calls `done` once, before returning, for the request `path` of the application's scheme. */
    void (*serve)(void* self, const char* path, corlen_serve_done done, void* data);
    /* A message of the page's bridge channel (its JSON text; NULL when it was not JSON), posted
     * by the page at `page_address` (NULL when none). The program answers it through `reply`,
     * now or later, exactly once. */
    void (*receive)(void* self, const char* page_address, const char* message, size_t size,
                    corlen_reply* reply);
    /* The window once it exists, before its first page loads; NULL once before it goes. */
    void (*attach)(void* self, const corlen_window* window);
} corlen_window_host;

typedef struct corlen_window_module {
    /* First member in every build. */
    const char* build_id;
    /* Opens the window and runs the event loop until it closes. One of `enum corlen_window_end`. */
    int (*run)(const corlen_window_host* host);
} corlen_window_module;

/* The entry symbol: the module's one table, static. */
const corlen_window_module* corlen_window_entry(void);

#ifdef __cplusplus
}
#endif

#endif
