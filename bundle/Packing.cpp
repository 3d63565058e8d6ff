#include "bundle/Packing.h"

#include "bundle/TransferProgress.h"
#include "common/Guid.h"
#include "common/ScopeGuard.h"
#include "common/TempFolder.h"
#include "i18n/TextFormat.h"
#include "i18n/Translations.h"
#include "zip/ArchiveWriter.h"
#include "zip/PackList.h"

#include <functional>
#include <optional>
#include <stdexcept>

namespace kestrow {

namespace fs = std::filesystem;

namespace {

TUtcTime ModificationTime(const struct stat& info) {
    using namespace std::chrono;
    const auto sinceEpoch =
        seconds(info.st_mtim.tv_sec) + duration_cast<milliseconds>(nanoseconds(info.st_mtim.tv_nsec));
    return TUtcTime(duration_cast<milliseconds>(sinceEpoch));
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
    writerOptions.WantDigests = digests != nullptr;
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
    TPackOpener opener;
    if (options.EmptyFolders) {
        options.EmptyFolders->clear();
    }
    for (const TPackItem& item : items) {
        if (item.IsFolder) {
            if (options.EmptyFolders) {
                options.EmptyFolders->push_back(item.EntryName.substr(0, item.EntryName.size() - 1));
            }
            if (options.FolderEntries) {
                AddFolderItem(writer, item);
            }
            continue;
        }
        if (options.Context) {
            options.Context->ThrowIfCancelled();
            options.Context->FileStarted(item.SourcePath);
        }
        struct stat info {};
        const int fd = opener.Open(item.SourcePath, info);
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

fs::path BuildBundle(const std::vector<std::string>& paths, TFileList& fileList, TArchiveDigests* digests,
                     const TBundleOptions& options) {
    fileList.clear();
    return BuildBundle(CollectPackItems(paths), fileList, digests, options);
}

fs::path BuildBundle(const std::vector<TPackItem>& items, TFileList& fileList, TArchiveDigests* digests,
                     const TBundleOptions& options) {
    fileList.clear();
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
