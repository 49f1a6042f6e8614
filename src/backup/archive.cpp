#include "backup/archive.hpp"

#include <algorithm>
#include <map>
#include <vector>

#include "infra/text.hpp"
#include "infra/zip_writer.hpp"

namespace corlen::backup {

error::Result<std::uint64_t> write_backup_archive(
    const std::filesystem::path& dump_dir, std::string_view backup_id,
    const std::filesystem::path& archive, const std::vector<infra::DeflatedData>& deflated) {
    std::map<std::filesystem::path, const infra::DeflatedData*> compressed;
    for (const infra::DeflatedData& data : deflated) {
        compressed.emplace(data.path, &data);
    }
    auto writer = infra::ZipWriter::create(archive, infra::FileAccess::private_);
    if (!writer) {
        return std::unexpected(std::move(writer.error()));
    }
    const std::string root(backup_id);
    if (auto added = writer->add_directory(root + "/"); !added) {
        return std::unexpected(std::move(added.error()));
    }
    std::vector<std::filesystem::path> pending{dump_dir};
    while (!pending.empty()) {
        const std::filesystem::path dir = pending.back();
        pending.pop_back();
        std::error_code failed;
        std::vector<std::filesystem::directory_entry> entries;
        for (std::filesystem::directory_iterator it(dir, failed), end; !failed && it != end;
             it.increment(failed)) {
            entries.push_back(*it);
        }
        if (failed) {
            return std::unexpected(error::io_error(failed, dir.string()));
        }
        std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
            return a.path().filename().string() < b.path().filename().string();
        });
        for (const auto& entry : entries) {
            const std::string name =
                root + "/" +
                infra::decode_utf8_lossy(
                    entry.path().lexically_relative(dump_dir).generic_string());
            std::error_code kind_failed;
            if (entry.is_directory(kind_failed)) {
                if (auto added = writer->add_directory(name + "/"); !added) {
                    return std::unexpected(std::move(added.error()));
                }
                pending.push_back(entry.path());
                continue;
            }
            const auto found = compressed.find(entry.path());
            auto added = found != compressed.end() ? writer->add_deflated(name, *found->second)
                                                   : writer->add_file(name, entry.path());
            if (!added) {
                return std::unexpected(std::move(added.error()));
            }
        }
    }
    if (auto finished = writer->finish(); !finished) {
        return std::unexpected(std::move(finished.error()));
    }
    std::error_code failed;
    const auto size = std::filesystem::file_size(archive, failed);
    if (failed) {
        return std::unexpected(error::io_error(failed, archive.string()));
    }
    return static_cast<std::uint64_t>(size);
}

}  // namespace corlen::backup
