// Stands in for the owner of a folder that root writes into: while it lives, a thread of its own
// swaps every entry of the folder whose name begins with a prefix (the private folders and files
// the program makes there) with a link to another place (rename with RENAME_EXCHANGE), again and
// again, so that a step that reaches such an entry by its path lands there. The target is watched
// (inotify), so what lands there even for a moment is counted.
#pragma once

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

namespace corlen::testutil {

class LinkSwapper {
  public:
    // Swaps the entries of `folder` beginning with `prefix` with a link to `target`.
    LinkSwapper(std::filesystem::path folder, std::string prefix, std::filesystem::path target);
    ~LinkSwapper();
    LinkSwapper(const LinkSwapper&) = delete;
    LinkSwapper& operator=(const LinkSwapper&) = delete;

    // How many swaps took place: a test that saw none proves nothing.
    [[nodiscard]] int swaps() const { return m_swaps; }
    // How many changes the target folder itself saw since the swapper began (entries made, moved
    // in or out, removed, its own attributes changed), also those undone since: a write that went
    // through the link and was moved back out leaves no other trace.
    [[nodiscard]] int target_changes();

  private:
    void run();

    // Constant after construction.
    std::filesystem::path m_folder;
    std::string m_prefix;
    std::filesystem::path m_target;
    // Shared with the thread.
    int m_watch = -1;  // an inotify descriptor watching the target
    int m_changes = 0;
    std::atomic<bool> m_stop = false;
    std::atomic<int> m_swaps = 0;
    std::thread m_thread;
};

}  // namespace corlen::testutil
