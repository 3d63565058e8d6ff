/*
 * Turns the paths of a share into one file to upload. A lone path that is not a directory goes up
 * as it is, once it has been opened for packing and closed again. Any other set of paths is
 * collected into pack items and written by PackOnce to a zip in the user's temporary folder, named
 * by ZipName. A guard deletes that zip unless writing finishes. PrepareSharePayload writes it a
 * second time when a file changed while it was being packed.
 */
#include "share/ShareArchive.h"

#include "common/Guid.h"
#include "common/ScopeGuard.h"
#include "common/TempFolder.h"
#include "i18n/TextFormat.h"
#include "i18n/Translations.h"
#include "zip/ArchiveWriter.h"
#include "zip/PackList.h"

#include <stdexcept>
#include <unistd.h>

namespace kestrow {

namespace fs = std::filesystem;

namespace {

// The first path's folder prefix without its trailing "/", else that path's file name, else
// "files". The count of other paths is added: a first prefix of "Photos/" with two more paths
// gives "Photos (+2).zip", and alone gives "Photos.zip".
std::string ZipName(const std::vector<std::string>& paths) {
    std::string first = FolderEntryPrefix(paths.front());
    if (first.empty()) {
        first = fs::path(paths.front()).filename().string();
    } else {
        first.pop_back(); // the prefix's "/"
    }
    if (first.empty()) {
        first = "files";
    }
    return paths.size() == 1 ? first + ".zip" : first + " (+" + std::to_string(paths.size() - 1) + ").zip";
}

fs::path PackOnce(const std::vector<TPackItem>& items) {
    const fs::path archivePath = UserTempFolder() / (NewGuidText() + ".zip");
    // Anything below that throws leaves no partial zip behind. The guard is dismissed only after
    // Close returns.
    TScopeGuard removeOnFailure([&] {
        std::error_code ignored;
        fs::remove(archivePath, ignored);
    });
    // A shared archive goes up as a plain object: no digest of it is needed.
    TArchiveWriterOptions options;
    options.WantDigests = false;
    TArchiveWriter writer(archivePath, options);
    TPackOpener opener;
    for (const TPackItem& item : items) {
        if (item.IsFolder) {
            AddFolderItem(writer, item);
            continue;
        }
        struct stat info {};
        // The opener supplies the descriptor and the stat that AddFile packs the file from.
        const int fd = opener.Open(item.SourcePath, info);
        writer.AddFile(item.EntryName, item.SourcePath, fd, info);
    }
    writer.Close(nullptr);
    removeOnFailure.Dismiss();
    return archivePath;
}

} // namespace

TSharePayload PrepareSharePayload(const std::vector<std::string>& paths) {
    if (paths.empty()) {
        throw std::runtime_error("Nothing to share");
    }
    TSharePayload payload;
    if (paths.size() == 1 && !fs::is_directory(fs::path(paths.front()))) {
        struct stat info {};
        ::close(OpenForPacking(paths.front(), info)); // a regular file we may read
        payload.File = paths.front();
        payload.Name = fs::path(paths.front()).filename().string();
        return payload;
    }
    // The items are collected once, and the retry below packs the same list again.
    const std::vector<TPackItem> items = CollectPackItems(paths);
    payload.Name = ZipName(paths);
    payload.Temporary = true;
    try {
        payload.File = PackOnce(items);
    } catch (const TFileChangedWhilePacked&) {
        // A file still being written: one more try, which usually finds it complete.
        try {
            payload.File = PackOnce(items);
        } catch (const TFileChangedWhilePacked& changed) {
            // A second change of the same kind gives up, and the translated message names the
            // file.
            throw std::runtime_error(FillText(TranslateKey("MsgFichierModifie"), {changed.Path()}));
        }
    }
    return payload;
}

} // namespace kestrow
