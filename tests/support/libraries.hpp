// The shared libraries a program file needs and a running process maps, and which of them belong
// to the desktop window (GTK, GDK, WebKitGTK, JavaScriptCore).
#pragma once

#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

namespace corlen::testutil {

// True for a file of GTK, GDK, WebKitGTK or JavaScriptCore, by its file name.
bool is_window_library(std::string_view path);

// The DT_NEEDED entries of the ELF64 file at `file`, in order. Throws std::runtime_error when it
// is no ELF64 file with a dynamic section.
std::vector<std::string> elf_needed(const std::filesystem::path& file);

// The paths of the shared objects that process `pid` maps.
std::set<std::string> mapped_libraries(pid_t pid);

}  // namespace corlen::testutil
