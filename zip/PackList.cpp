#include "zip/PackList.h"

#include "common/FileNames.h"
#include "common/JsonText.h"
#include "zip/ArchiveWriter.h"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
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

[[noreturn]] void ThrowFolderError(const fs::path& folder, int error) {
    throw fs::filesystem_error("Cannot read the folder", folder, std::error_code(error, std::generic_category()));
}

struct TFolderCloser {
    DIR* Folder;
    ~TFolderCloser() { ::closedir(Folder); }
};

// Calls found(path, relativePath, info) for every file below the folder that
// `fd` (owned here) holds open, each subfolder walked completely where the
// listing meets it, and empty(path, relativePath) for a subfolder that holds
// nothing sent, so that it still arrives. Each name is looked up in its open
// folder: one step, not the whole path again. Links to files count as files;
// links to folders are not followed, so no walk can loop; FIFOs, sockets and
// devices are skipped, since reading them would hang or mean nothing. True
// when something below the folder is sent.
bool WalkFolder(int fd, const fs::path& folder, const std::string& relative,
                const std::function<void(const fs::path&, const std::string&, const struct stat*)>& found,
                const std::function<void(const fs::path&, const std::string&)>& empty) {
    DIR* listing = ::fdopendir(fd);
    if (!listing) {
        const int error = errno;
        ::close(fd);
        ThrowFolderError(folder, error);
    }
    TFolderCloser closer{listing};
    bool sent = false;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(listing);
        if (!entry) {
            if (errno != 0) {
                ThrowFolderError(folder, errno);
            }
            break;
        }
        const std::string name = entry->d_name;
        if (name == "." || name == "..") {
            continue;
        }
        const std::string path = relative.empty() ? name : relative + "/" + name;
        unsigned type = entry->d_type;
        struct stat info {};
        if (type == DT_UNKNOWN) {
            // A file system that does not tell the type in its listing.
            if (::fstatat(::dirfd(listing), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
                continue; // gone since the listing
            }
            type = IFTODT(info.st_mode);
        }
        if (type == DT_DIR) {
            const int sub = ::openat(::dirfd(listing), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub < 0) {
                ThrowFolderError(folder / name, errno);
            }
            if (!WalkFolder(sub, folder / name, path, found, empty)) {
                empty(folder / name, path);
            }
            sent = true;
        } else if (type == DT_REG || type == DT_LNK) {
            // A link counts when it leads to a file. A file that cannot be
            // looked at any more is still listed: its open tells why.
            const bool file = ::fstatat(::dirfd(listing), name.c_str(), &info, 0) == 0 && S_ISREG(info.st_mode);
            if (file || type == DT_REG) {
                found(folder / name, path, file ? &info : nullptr);
                sent = true;
            }
        }
    }
    return sent;
}

// Opens a regular file in the folder that folderFd holds open (AT_FDCWD:
// `name` is the whole path) and fills info from the open file.
int OpenRegularAt(int folderFd, const char* name, const std::string& path, struct stat& info) {
    const int fd = ::openat(folderFd, name, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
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

} // namespace

std::vector<TPackItem> CollectPackItems(const std::vector<std::string>& paths) {
    std::vector<TPackItem> items;
    auto add = [&](std::string entryName, const std::string& sourcePath, const std::string& listPath,
                   const struct stat* info, bool isFolder) {
        std::replace(entryName.begin(), entryName.end(), '\\', '/');
        if (!IsValidUtf8(entryName) || !IsValidUtf8(listPath)) {
            throw std::runtime_error("Cannot send a file whose name is not UTF-8 text: " + sourcePath);
        }
        if (!IsSafeEntryName(entryName)) {
            throw std::runtime_error("Cannot send a file under the name \"" + entryName + "\": " + sourcePath);
        }
        TPackItem item{sourcePath, isFolder ? entryName + "/" : std::move(entryName), listPath};
        item.IsFolder = isFolder;
        if (info && !isFolder) {
            item.Size = static_cast<int64_t>(info->st_size);
            item.ModifiedNs = static_cast<int64_t>(info->st_mtim.tv_sec) * 1000000000 + info->st_mtim.tv_nsec;
        }
        items.push_back(std::move(item));
    };
    for (const std::string& item : paths) {
        if (fs::is_directory(fs::path(item))) {
            const std::string prefix = FolderEntryPrefix(item);
            const std::string listBase = (!item.empty() && item.back() == '/') ? item : item + "/";
            const int fd = ::open(item.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (fd < 0) {
                ThrowFolderError(fs::path(item), errno);
            }
            const bool sent = WalkFolder(
                fd, fs::path(item), std::string(),
                [&](const fs::path& file, const std::string& relative, const struct stat* info) {
                    add(prefix + relative, file.string(), listBase + relative, info, false);
                },
                [&](const fs::path& folder, const std::string& relative) {
                    add(prefix + relative, folder.string(), listBase + relative, nullptr, true);
                });
            // A chosen folder that is empty itself arrives as an empty folder too.
            if (!sent && !prefix.empty()) {
                add(prefix.substr(0, prefix.size() - 1), item, item, nullptr, true);
            }
        } else {
            // A file that cannot be looked at is still listed: its open tells why.
            struct stat info {};
            const bool file = ::stat(item.c_str(), &info) == 0 && S_ISREG(info.st_mode);
            add(fs::path(item).filename().string(), item, item, file ? &info : nullptr, false);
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
    return OpenRegularAt(AT_FDCWD, path.c_str(), path, info);
}

TPackOpener::~TPackOpener() {
    if (FFolderFd >= 0) {
        ::close(FFolderFd);
    }
}

int TPackOpener::Open(const std::string& path, struct stat& info) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash + 1 == path.size()) {
        return OpenForPacking(path, info);
    }
    const std::string folder = slash == 0 ? std::string("/") : path.substr(0, slash);
    if (folder != FFolder) {
        if (FFolderFd >= 0) {
            ::close(FFolderFd);
        }
        FFolder = folder;
        FFolderFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    }
    // A folder that cannot be opened (searchable, not readable): the whole path.
    return FFolderFd >= 0 ? OpenRegularAt(FFolderFd, path.c_str() + slash + 1, path, info) : OpenForPacking(path, info);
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
