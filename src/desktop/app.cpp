#include "desktop/app.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <dlfcn.h>
#include <fmt/format.h>
#include <pthread.h>

#include "desktop/app_context.hpp"
#include "desktop/bridge.hpp"
#include "desktop/build_id.h"
#include "desktop/page_api_script.hpp"
#include "desktop/window_module.h"
#include "infra/blocking_pool.hpp"
#include "infra/logging.hpp"
#include "infra/process.hpp"
#include "infra/text.hpp"

namespace corlen::desktop {
namespace {

namespace fs = std::filesystem;
namespace log = infra::log;

constexpr std::size_t k_context_stack_bytes = std::size_t{8} << 20;

// The context is built once, on a thread with a stack of its own size, before the window opens.
AppContext build_context_on_thread() {
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, k_context_stack_bytes);
    std::optional<AppContext> built;
    pthread_t thread{};
    const int started = pthread_create(
        &thread, &attributes,
        [](void* out) -> void* {
            pthread_setname_np(pthread_self(), "app-context");
            static_cast<std::optional<AppContext>*>(out)->emplace(build_app_context());
            return nullptr;
        },
        &built);
    pthread_attr_destroy(&attributes);
    if (started != 0) {
        fmt::print(stderr, "unable to create thread with 8MiB stack: {}\n", std::strerror(started));
        std::exit(101);
    }
    pthread_join(thread, nullptr);
    if (!built) {
        fmt::print(stderr, "The generated application context failed during creation\n");
        std::exit(101);
    }
    return std::move(*built);
}

// The window module beside the executable, opened for the rest of the process and checked to be
// of this very build; else why it cannot be used.
std::expected<const corlen_window_module*, std::string> open_window_module() {
    const auto executable = infra::running_executable();
    if (!executable) {
        return std::unexpected("the program's own file is unknown: " +
                               executable.error().message());
    }
    const fs::path path = executable->parent_path() / CORLEN_WINDOW_MODULE_FILE;
    std::error_code ignored;
    if (!fs::exists(path, ignored)) {
        return std::unexpected(fmt::format(
            "its module {} is not installed (the command-line subcommands and the daemon run "
            "without it)",
            path.string()));
    }
    // Never closed: the libraries it loads cannot be unloaded cleanly.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        // The loader's reason starts with the module's path when the module itself is at fault.
        std::string_view reason = dlerror();
        if (const std::string prefix = path.string() + ": "; reason.starts_with(prefix)) {
            reason.remove_prefix(prefix.size());
        }
        return std::unexpected(
            fmt::format("cannot load its module {}: {} (the desktop needs GTK 3 and WebKitGTK 4.1)",
                        path.string(), reason));
    }
    using Entry = const corlen_window_module* (*)();
    const auto entry = reinterpret_cast<Entry>(dlsym(handle, CORLEN_WINDOW_MODULE_ENTRY));
    const corlen_window_module* module = entry != nullptr ? entry() : nullptr;
    if (module == nullptr || module->build_id == nullptr) {
        return std::unexpected(
            fmt::format("its module {} is not a window module of tavo-corlen", path.string()));
    }
    if (std::strcmp(module->build_id, CORLEN_BUILD_ID) != 0) {
        return std::unexpected(fmt::format(
            "its module {} belongs to another build of tavo-corlen (module build {}, program "
            "build {}): install the module built with this program",
            path.string(), infra::escape_control_characters(module->build_id), CORLEN_BUILD_ID));
    }
    return module;
}

log::Level log_level(int level) {
    switch (level) {
        case CORLEN_LOG_DEBUG:
            return log::Level::debug;
        case CORLEN_LOG_WARN:
            return log::Level::warn;
        case CORLEN_LOG_ERROR:
            return log::Level::error;
        default:
            return log::Level::info;
    }
}

// The program as the window module sees it: the window's settings from the context, the
// embedded files, the page's bridge and the log.
class Host {
  public:
    Host(const AppContext& context, TaskSpawner spawn)
        : m_context(context),
          m_bridge(std::move(spawn)),
          m_label(context.window.label),
          m_title(context.window.title),
          m_scheme(k_app_scheme),
          m_entry_address(std::string(k_app_origin) + std::string(context.window.entry_page)),
          m_page_script(k_page_api_script) {
        m_table = corlen_window_host{
            .build_id = CORLEN_BUILD_ID,
            .self = this,
            .label = m_label.c_str(),
            .title = m_title.c_str(),
            .width = context.window.width,
            .height = context.window.height,
            .min_width = context.window.min_width,
            .min_height = context.window.min_height,
            .scheme = m_scheme.c_str(),
            .entry_address = m_entry_address.c_str(),
            .page_script = m_page_script.c_str(),
            .log = write_log,
            .classify_address = classify,
            .serve = serve,
            .receive = receive,
            .attach = attach,
        };
    }
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    [[nodiscard]] const corlen_window_host& table() const { return m_table; }

  private:
    static void write_log(int level, const char* target, const char* message) {
        log::write(log_level(level), target, message);
    }

    static int classify(const char* address) { return classify_address(address); }

    static void serve(void* self, const char* path, corlen_serve_done done, void* data) {
        const auto& host = *static_cast<const Host*>(self);
        auto served = serve_embedded_file(host.m_context.files, path);
        if (!served) {
            log::error("tavo_corlen::desktop", "Cannot serve {}: {}", path, served.error());
        }
        if (!served || !*served) {
            done(data, 404, "Not found", 9, "text/plain");
            return;
        }
        const std::string type((*served)->media_type);
        done(data, 200, (*served)->bytes.data(), (*served)->bytes.size(), type.c_str());
    }

    static void receive(void* self, const char* page_address, const char* message, std::size_t size,
                        corlen_reply* reply) {
        static_cast<Host*>(self)->m_bridge.receive(page_address, message, size, reply);
    }

    static void attach(void* self, const corlen_window* window) {
        static_cast<Host*>(self)->m_bridge.attach(window);
    }

    // Constant after construction; the bridge keeps its own state.
    const AppContext& m_context;
    Bridge m_bridge;
    std::string m_label;
    std::string m_title;
    std::string m_scheme;
    std::string m_entry_address;
    std::string m_page_script;
    corlen_window_host m_table{};
};

}  // namespace

int run_desktop_app() {
    const AppContext context = build_context_on_thread();
    const auto module = open_window_module();
    if (!module) {
        fmt::print(stderr, "Error: cannot open the desktop window: {}\n", module.error());
        return 1;
    }
    infra::BlockingPool pool;
    Host host(context,
              [&pool](std::move_only_function<void()> job) { pool.submit(std::move(job)); });
    if ((*module)->run(&host.table()) == CORLEN_WINDOW_NO_DISPLAY) {
        fmt::print(stderr,
                   "Error: cannot open the desktop window: no display is available (run "
                   "`tavo-corlen --help` for the command-line subcommands)\n");
        return 1;
    }
    // Commands still at work end with the process.
    pool.detach();
    return 0;
}

}  // namespace corlen::desktop
