#include "support/link_swap.hpp"

#include <system_error>
#include <vector>

#include <fcntl.h>
#include <stdio.h>

namespace corlen::testutil {

namespace fs = std::filesystem;

LinkSwapper::LinkSwapper(fs::path folder, std::string prefix, fs::path target)
    : m_folder(std::move(folder)),
      m_prefix(std::move(prefix)),
      m_target(std::move(target)),
      m_thread([this] { run(); }) {}

LinkSwapper::~LinkSwapper() {
    m_stop = true;
    m_thread.join();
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
