#include "bundle/Packing.h"

#include "bundle/TransferProgress.h"
#include "common/FileNames.h"
#include "common/Guid.h"
#include "common/JsonText.h"
#include "common/ScopeGuard.h"
#include "common/TempFolder.h"
#include "i18n/TextFormat.h"
#include "i18n/Translations.h"
#include "zip/ArchiveWriter.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <functional>
#include <optional>
#include <stdexcept>
#include <unistd.h>

namespace kestrow {

namespace fs = std::filesystem;

namespace {

TUtcTime ModificationTime(const struct stat& info) {
    using namespace std::chrono;
    const auto sinceEpoch =
        seconds(info.st_mtim.tv_sec) + duration_cast<milliseconds>(nanoseconds(info.st_mtim.tv_nsec));
    return TUtcTime(duration_cast<milliseconds>(sinceEpoch));
}

std::string WithoutTrailingSeparators(std::string text) {
    while (!text.empty() && text.back() == '/') {
        text.pop_back();
    }
    return text;
}

// One file to pack: where it is read, its entry name and its path in the file
// list. An empty folder goes as a directory entry and is not in the file list.
struct TPackItem {
    std::string SourcePath;
    std::string EntryName;
    std::string ListPath;
    int64_t Size = 0; // as the walk saw it, for the progress total
    bool IsFolder = false;
};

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

// Every file that the paths name, in packing order, with its names checked.
std::vector<TPackItem> CollectItems(const std::vector<std::string>& paths) {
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

// Opens a file to pack. O_NONBLOCK keeps a FIFO put in the file's place since
// the walk from blocking the send.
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

// One packing of every item into a new archive; the archive is removed on
// every way out but success.
fs::path PackOnce(const std::vector<TPackItem>& items, int64_t totalBytes, TFileList& fileList,
                  TArchiveDigests* digests, const TBundleOptions& options) {
    fileList.clear();
    if (options.Context) {
        const auto files =
            std::count_if(items.begin(), items.end(), [](const TPackItem& item) { return !item.IsFolder; });
        options.Context->BeginPhase(TJobPhase::jpPacking, totalBytes, static_cast<int64_t>(files));
    }
    const fs::path archivePath = UserTempFolder() / (NewGuidText() + ".kestrowbundle");
    TScopeGuard removeOnFailure([&] {
        std::error_code ignored;
        fs::remove(archivePath, ignored);
    });
    TArchiveWriterOptions writerOptions;
    writerOptions.WantSha256 = digests && digests->WantSha256;
    writerOptions.MaxArchiveSize = options.MaxArchiveSize;
    std::optional<TPhaseProgress> progress;
    if (options.Context) {
        writerOptions.Progress = &progress.emplace(*options.Context, TJobPhase::jpPacking);
    }
    if (options.OnWritten) {
        writerOptions.OnWritten = [&](uint64_t written, uint64_t heldFrom, uint64_t heldTo) {
            options.OnWritten(archivePath, written, heldFrom, heldTo);
        };
    }
    TArchiveWriter writer(archivePath, writerOptions);
    for (const TPackItem& item : items) {
        if (item.IsFolder) {
            struct stat info {};
            const bool statted = ::stat(item.SourcePath.c_str(), &info) == 0;
            if (!statted || !S_ISDIR(info.st_mode)) {
                const int error = statted ? ENOTDIR : errno;
                throw fs::filesystem_error("Cannot pack the folder", fs::path(item.SourcePath),
                                           std::error_code(error, std::generic_category()));
            }
            writer.AddFolder(item.EntryName, info);
            continue;
        }
        if (options.Context) {
            options.Context->ThrowIfCancelled();
            options.Context->FileStarted(item.SourcePath);
        }
        struct stat info {};
        const int fd = OpenForPacking(item.SourcePath, info);
        writer.AddFile(item.EntryName, item.SourcePath, fd, info);
        AddFileEntry(fileList, item.ListPath, info);
        if (options.Context) {
            options.Context->FileDone();
        }
    }
    writer.Close(digests);
    removeOnFailure.Dismiss();
    return archivePath;
}

} // namespace

void AddFileEntry(TFileList& fileList, const std::string& path, const struct stat& info) {
    fileList.push_back(TFileListEntry{path, ModificationTime(info), static_cast<int64_t>(info.st_size)});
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

fs::path BuildBundle(const std::vector<std::string>& paths, TFileList& fileList, TArchiveDigests* digests,
                     const TBundleOptions& options) {
    fileList.clear();
    const std::vector<TPackItem> items = CollectItems(paths);
    int64_t totalBytes = 0;
    for (const TPackItem& item : items) {
        totalBytes += item.Size;
    }
    try {
        return PackOnce(items, totalBytes, fileList, digests, options);
    } catch (const TFileChangedWhilePacked&) {
        // A file still being written (a download, a log): one more try, which
        // usually finds it complete.
        if (options.OnRestart) {
            options.OnRestart();
        }
    }
    try {
        return PackOnce(items, totalBytes, fileList, digests, options);
    } catch (const TFileChangedWhilePacked& changed) {
        throw std::runtime_error(FillText(TranslateKey("MsgFichierModifie"), {changed.Path()}));
    }
}

} // namespace kestrow
