#include "backup/archive.hpp"

#include <map>
#include <mutex>
#include <optional>

#include "infra/text.hpp"

namespace corlen::backup {
namespace {

// Each folder's entries: name, and whether it is a folder.
using Tree = std::map<std::string, std::map<std::string, bool>>;

void add_path(Tree& tree, std::string_view path, bool folder) {
    std::string parent;
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = path.find('/', start);
        const bool last = slash == std::string_view::npos;
        const std::string name(path.substr(start, last ? std::string_view::npos : slash - start));
        auto& entries = tree[parent];
        const auto [at, added] = entries.emplace(name, folder || !last);
        if (!added && !last) {
            at->second = true;
        }
        if (last) {
            if (folder) {
                tree[parent.empty() ? name : parent + "/" + name];
            }
            return;
        }
        parent = parent.empty() ? name : parent + "/" + name;
        start = slash + 1;
    }
}

}  // namespace

std::vector<std::string> archive_order(std::string_view backup_id,
                                       const std::vector<std::string>& files,
                                       const std::vector<std::string>& folders) {
    Tree tree;
    tree[""];
    for (const std::string& file : files) {
        add_path(tree, file, false);
    }
    for (const std::string& folder : folders) {
        add_path(tree, folder, true);
    }
    const std::string root = std::string(backup_id) + "/";
    std::vector<std::string> order{root};
    std::vector<std::string> pending{""};
    while (!pending.empty()) {
        const std::string folder = std::move(pending.back());
        pending.pop_back();
        for (const auto& [name, is_folder] : tree[folder]) {
            const std::string path = folder.empty() ? name : folder + "/" + name;
            order.push_back(root + path + (is_folder ? "/" : ""));
            if (is_folder) {
                pending.push_back(path);
            }
        }
    }
    return order;
}

struct BackupArchive::State {
    State(infra::ZipWriter zip, std::string_view id)
        : backup_id(id), root(backup_id + "/"), writer(std::move(zip)) {}

    // Constant after construction.
    const std::string backup_id;
    const std::string root;  // "{backup_id}/"

    std::mutex mutex;
    // State below is protected by `mutex`.
    infra::ZipWriter writer;
    std::vector<std::string> files;
    std::vector<std::string> folders;
    std::optional<error::AppError> failure;

    template <typename Add>
    error::Result<void> add(std::string_view path, Add write) {
        const std::lock_guard lock(mutex);
        if (failure) {
            return std::unexpected(*failure);
        }
        const std::string name = infra::decode_utf8_lossy(path);
        if (auto added = write(root + name); !added) {
            failure = added.error();
            return added;
        }
        files.push_back(name);
        return {};
    }
};

BackupArchive::BackupArchive(std::unique_ptr<State> state) : m_state(std::move(state)) {}
BackupArchive::BackupArchive(BackupArchive&&) noexcept = default;
BackupArchive& BackupArchive::operator=(BackupArchive&&) noexcept = default;
BackupArchive::~BackupArchive() = default;

error::Result<BackupArchive> BackupArchive::create(const infra::Directory& folder,
                                                   std::string_view name,
                                                   std::string_view backup_id) {
    auto writer = infra::ZipWriter::create(folder, name, infra::FileAccess::private_);
    if (!writer) {
        return std::unexpected(std::move(writer.error()));
    }
    return BackupArchive(std::make_unique<State>(std::move(*writer), backup_id));
}

error::Result<BackupArchive> BackupArchive::create(const std::filesystem::path& archive,
                                                   std::string_view backup_id) {
    auto folder = infra::Directory::open(archive.parent_path());
    if (!folder) {
        return std::unexpected(std::move(folder.error()));
    }
    return create(*folder, archive.filename().string(), backup_id);
}

error::Result<void> BackupArchive::add_text(std::string_view path, std::string_view content) {
    return m_state->add(
        path, [&](const std::string& name) { return m_state->writer.add_data(name, content); });
}

error::Result<void> BackupArchive::add_deflated(std::string_view path,
                                                const infra::DeflatedData& data) {
    return m_state->add(
        path, [&](const std::string& name) { return m_state->writer.add_deflated(name, data); });
}

void BackupArchive::keep_directory(std::string_view path) {
    const std::lock_guard lock(m_state->mutex);
    m_state->folders.push_back(infra::decode_utf8_lossy(path));
}

error::Result<std::uint64_t> BackupArchive::finish() {
    State& state = *m_state;
    const std::lock_guard lock(state.mutex);
    if (state.failure) {
        return std::unexpected(*state.failure);
    }
    const std::vector<std::string> order =
        archive_order(state.backup_id, state.files, state.folders);
    for (const std::string& name : order) {
        if (name.ends_with('/')) {
            if (auto added = state.writer.add_directory(name); !added) {
                return std::unexpected(std::move(added.error()));
            }
        }
    }
    return state.writer.finish(order);
}

}  // namespace corlen::backup
