#include "support/libraries.hpp"

#include <fstream>
#include <stdexcept>

#include <elf.h>

namespace corlen::testutil {
namespace {

template <class T>
T read_at(std::ifstream& in, std::uint64_t offset) {
    T value{};
    in.seekg(static_cast<std::streamoff>(offset));
    in.read(reinterpret_cast<char*>(&value), sizeof value);
    if (!in) {
        throw std::runtime_error("truncated ELF file");
    }
    return value;
}

}  // namespace

bool is_window_library(std::string_view path) {
    const std::string name = std::filesystem::path(path).filename().string();
    for (const std::string_view prefix : {"libgtk", "libgdk", "libwebkit", "libjavascriptcore"}) {
        if (name.starts_with(prefix)) {
            return true;
        }
    }
    return false;
}

std::vector<std::string> elf_needed(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    const auto header = read_at<Elf64_Ehdr>(in, 0);
    if (std::string_view(reinterpret_cast<const char*>(header.e_ident), SELFMAG) != ELFMAG ||
        header.e_ident[EI_CLASS] != ELFCLASS64) {
        throw std::runtime_error(file.string() + " is no ELF64 file");
    }
    const auto section = [&](std::uint64_t index) {
        return read_at<Elf64_Shdr>(in, header.e_shoff + index * header.e_shentsize);
    };
    for (std::uint64_t i = 0; i < header.e_shnum; ++i) {
        const Elf64_Shdr dynamic = section(i);
        if (dynamic.sh_type != SHT_DYNAMIC) {
            continue;
        }
        const Elf64_Shdr strings = section(dynamic.sh_link);
        std::vector<std::string> needed;
        for (std::uint64_t at = 0; at + sizeof(Elf64_Dyn) <= dynamic.sh_size;
             at += sizeof(Elf64_Dyn)) {
            const auto entry = read_at<Elf64_Dyn>(in, dynamic.sh_offset + at);
            if (entry.d_tag == DT_NULL) {
                break;
            }
            if (entry.d_tag == DT_NEEDED) {
                in.seekg(static_cast<std::streamoff>(strings.sh_offset + entry.d_un.d_val));
                std::string name;
                std::getline(in, name, '\0');
                needed.push_back(name);
            }
        }
        return needed;
    }
    throw std::runtime_error(file.string() + " has no dynamic section");
}

std::set<std::string> mapped_libraries(pid_t pid) {
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    std::set<std::string> libraries;
    for (std::string line; std::getline(maps, line);) {
        const auto slash = line.find('/');
        if (slash != std::string::npos && line.find(".so", slash) != std::string::npos) {
            libraries.insert(line.substr(slash));
        }
    }
    return libraries;
}

}  // namespace corlen::testutil
