#include "zip/PackList.h"

#include "common/FileNames.h"
#include "common/JsonText.h"
#include "zip/ArchiveWriter.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <functional>
#include <stdexcept>
#include <system_error>
#include <unistd.h>

namespace kestrow {

namespace fs = std::filesystem;

namespace {

std::string WithoutTrailingSeparators(std::string text) {
    while (!text.empty() && text.back() == '/') {
        text.pop_back();
    }
    return text;
}

// Calls found(entry, relativePath) for every file below the folder, each
// subfolder walked completely where the listing meets it, and empty(relativePath)
// for a subfolder that holds nothing sent, so that it still arrives. Links to
// files count as files; links to folders are not followed, so no walk can loop;
// FIFOs, sockets and devices are skipped, since reading them would hang or
// mean nothing. True when something below the folder is sent.
bool WalkFolder(const fs::path& folder, const std::string& relative,
                const std::function<void(const fs::directory_entry&, const std::string&)>& found,
                const std::function<void(const fs::path&, const std::string&)>& empty) {
    bool sent = false;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        const std::string path = relative.empty() ? name : relative + "/" + name;
        if (entry.is_symlink()) {
            if (entry.is_regular_file()) {
                found(entry, path);
                sent = true;
            }
        } else if (entry.is_directory()) {
            if (!WalkFolder(entry.path(), path, found, empty)) {
                empty(entry.path(), path);
            }
            sent = true;
        } else if (entry.is_regular_file()) {
            found(entry, path);
            sent = true;
        }
    }
    return sent;
}

} // namespace

std::vector<TPackItem> CollectPackItems(const std::vector<std::string>& paths) {
    std::vector<TPackItem> items;
    auto add = [&](std::string entryName, const std::string& sourcePath, const std::string& listPath, int64_t size,
                   bool isFolder) {
        std::replace(entryName.begin(), entryName.end(), '\\', '/');
        if (!IsValidUtf8(entryName) || !IsValidUtf8(listPath)) {
            throw std::runtime_error("Cannot send a file whose name is not UTF-8 text: " + sourcePath);
        }
        if (!IsSafeEntryName(entryName)) {
            throw std::runtime_error("Cannot send a file under the name \"" + entryName + "\": " + sourcePath);
        }
        items.push_back(
            TPackItem{sourcePath, isFolder ? entryName + "/" : std::move(entryName), listPath, size, isFolder});
    };
    for (const std::string& item : paths) {
        if (fs::is_directory(fs::path(item))) {
            const std::string prefix = FolderEntryPrefix(item);
            const std::string listBase = (!item.empty() && item.back() == '/') ? item : item + "/";
            const bool sent = WalkFolder(
                fs::path(item), std::string(),
                [&](const fs::directory_entry& file, const std::string& relative) {
                    std::error_code ec;
                    const auto size = static_cast<int64_t>(file.file_size(ec));
                    add(prefix + relative, file.path().string(), listBase + relative, ec ? 0 : size, false);
                },
                [&](const fs::path& folder, const std::string& relative) {
                    add(prefix + relative, folder.string(), listBase + relative, 0, true);
                });
            // A chosen folder that is empty itself arrives as an empty folder too.
            if (!sent && !prefix.empty()) {
                add(prefix.substr(0, prefix.size() - 1), item, item, 0, true);
            }
        } else {
            std::error_code ec;
            const auto size = static_cast<int64_t>(fs::file_size(fs::path(item), ec));
            add(fs::path(item).filename().string(), item, item, ec ? 0 : size, false);
        }
    }
    return items;
}

void AddFolderItem(TArchiveWriter& writer, const TPackItem& item) {
    struct stat info {};
    const bool statted = ::stat(item.SourcePath.c_str(), &info) == 0;
    if (!statted || !S_ISDIR(info.st_mode)) {
        const int error = statted ? ENOTDIR : errno;
        throw fs::filesystem_error("Cannot pack the folder", fs::path(item.SourcePath),
                                   std::error_code(error, std::generic_category()));
    }
    writer.AddFolder(item.EntryName, info);
}

// O_NONBLOCK keeps a FIFO put in the file's place since the walk from
// blocking the packing.
int OpenForPacking(const std::string& path, struct stat& info) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        throw fs::filesystem_error("Cannot open", fs::path(path), std::error_code(errno, std::generic_category()));
    }
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        const int error = S_ISDIR(info.st_mode) ? EISDIR : (errno ? errno : EINVAL);
        ::close(fd);
        throw fs::filesystem_error("Cannot pack (not a regular file)", fs::path(path),
                                   std::error_code(error, std::generic_category()));
    }
    // A regular file's reads ignore O_NONBLOCK: no call is needed to clear it.
    return fd;
}

std::string FolderEntryPrefix(const std::string& folderPath) {
    std::string trimmed = WithoutTrailingSeparators(folderPath);
    if (trimmed.empty()) {
        return std::string(); // the root folder
    }
    std::string name = fs::path(trimmed).filename().string();
    if (name == "." || name == "..") {
        // "." or "..": the name of the folder they stand for.
        trimmed = WithoutTrailingSeparators(fs::absolute(fs::path(trimmed)).lexically_normal().string());
        name = trimmed.empty() ? std::string() : fs::path(trimmed).filename().string();
    }
    return name.empty() ? std::string() : name + "/";
}

} // namespace kestrow
