// Fixed facts of the host and of this build: the system and processor the program is built for,
// the kernel's host name, the physical memory and the number of logical processors. Pure reads
// of the system; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace corlen::platform {

// The operating-system family the program is built for: "linux" or "macos".
#if defined(__APPLE__)
inline constexpr std::string_view k_build_os = "macos";
#else
inline constexpr std::string_view k_build_os = "linux";
#endif

// The processor architecture the program is built for: "x86_64" or "aarch64".
#if defined(__aarch64__) || defined(__arm64__)
inline constexpr std::string_view k_build_arch = "aarch64";
#else
inline constexpr std::string_view k_build_arch = "x86_64";
#endif

// The kernel's host name; "unknown" when it cannot be read, is empty or is not valid UTF-8.
[[nodiscard]] std::string host_name();

// The physical memory in bytes; 0 when it cannot be read.
[[nodiscard]] std::uint64_t physical_memory_bytes();

// The number of logical processors online; at least 1.
[[nodiscard]] unsigned logical_processor_count();

}  // namespace corlen::platform
