#include "support/link_swap.hpp"

#include <array>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <stdio.h>
#include <sys/inotify.h>
#include <unistd.h>

namespace corlen::testutil {

namespace fs = std::filesystem;

LinkSwapper::LinkSwapper(fs::path folder, std::string prefix, fs::path target)
    : m_folder(std::move(folder)),
      m_prefix(std::move(prefix)),
      m_target(std::move(target)),
      m_watch(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (m_watch >= 0) {
        ::inotify_add_watch(m_watch, m_target.c_str(),
                            IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_ATTRIB |
                                IN_MODIFY | IN_CLOSE_WRITE);
    }
    m_thread = std::thread([this] { run(); });
}

LinkSwapper::~LinkSwapper() {
    m_stop = true;
    m_thread.join();
    if (m_watch >= 0) {
        ::close(m_watch);
    }
}

int LinkSwapper::target_changes() {
    if (m_watch < 0) {
        return -1;  // nothing can be said: counted as a change
    }
    alignas(inotify_event) std::array<char, 4096> buffer{};
    for (;;) {
        const ssize_t got = ::read(m_watch, buffer.data(), buffer.size());
        if (got <= 0) {
            return m_changes;
        }
        for (ssize_t at = 0; at < got;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer.data() + at);
            ++m_changes;
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
}

void LinkSwapper::run() {
    const fs::path link = m_folder / "link-swap";
    int stale = 0;
    while (!m_stop) {
        std::error_code failed;
        std::vector<fs::path> entries;
        bool link_out = false;  // the link stands in an entry's place now
        for (fs::directory_iterator it(m_folder, failed), end; !failed && it != end;
             it.increment(failed)) {
            if (it->path().filename().string().starts_with(m_prefix)) {
                entries.push_back(it->path());
                link_out = link_out || it->is_symlink(failed);
            }
        }
        // An entry the program removed while the link stood in its place took the link with it:
        // what it stood for is put aside and a new link made.
        if (!link_out && !fs::is_symlink(link, failed)) {
            if (fs::exists(fs::symlink_status(link, failed))) {
                fs::rename(link, m_folder / ("link-swap-stale-" + std::to_string(stale++)), failed);
            }
            fs::create_symlink(m_target, link, failed);
        }
        for (const fs::path& entry : entries) {
            if (::renameat2(AT_FDCWD, entry.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE) ==
                0) {
                ++m_swaps;
            }
        }
    }
}

}  // namespace corlen::testutil
