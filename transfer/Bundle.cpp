/*
 * Packs chosen files and folders into a temporary zip archive and builds the JSON manifest that
 * describes a send. BuildBundle walks each path, opens each regular file, checks its entry name,
 * hands the descriptor to TArchiveWriter and appends a file-list element from the same fstat
 * result, so the list describes exactly what was packed. A scope guard deletes the partial archive
 * if anything throws before Close. BuildManifest later turns that list, with the archive's key,
 * MD5 and upload time, into compact JSON.
 */
#include "transfer/Bundle.h"

#include "common/Guid.h"
#include "common/JsonText.h"
#include "common/ScopeGuard.h"
#include "common/TempFolder.h"
#include "transfer/ArchiveWriter.h"
#include "transfer/FileSender.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <functional>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrow {

namespace fs = std::filesystem;

// One fixed key per computer, so each new send overwrites the previous archive; key name "abc"
// gives "abc_upload.zip".
std::string UploadObjectKey(const std::string& keyName) {
    return keyName + "_upload.zip";
}

std::string ManifestObjectKey(const std::string& keyName) {
    return keyName + "_manifest.json";
}

namespace {

// Whole seconds plus nanoseconds truncated to milliseconds: tv_sec 10 and tv_nsec 999999999 give
// 10999 ms.
TUtcTime ModificationTime(const struct stat& info) {
    using namespace std::chrono;
    const auto sinceEpoch =
        seconds(info.st_mtim.tv_sec) + duration_cast<milliseconds>(nanoseconds(info.st_mtim.tv_nsec));
    return TUtcTime(duration_cast<milliseconds>(sinceEpoch));
}

// Size and date come from the same stat as the packed bytes.
void AppendFileEntry(TFileList& fileList, const std::string& path, const struct stat& info) {
    fileList.push_back(TFileListEntry{path, ModificationTime(info), static_cast<int64_t>(info.st_size)});
}

std::string WithoutTrailingSeparators(std::string text) {
    while (!text.empty() && text.back() == '/') {
        text.pop_back();
    }
    return text;
}

// Calls found(fullPath, relativePath) for every file below the folder, each
// subfolder walked completely where the listing meets it. Links to files
// count as files; links to folders are not followed, so no walk can loop;
// FIFOs, sockets and devices are skipped, since reading them would hang or
// mean nothing.
void WalkFolder(const fs::path& folder, const std::string& relative,
                const std::function<void(const fs::path&, const std::string&)>& found) {
    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        // At the top level relative is empty, so names carry no leading "/": "a", then "a/b.txt"
        // inside it.
        const std::string path = relative.empty() ? name : relative + "/" + name;
        // is_regular_file follows the link, so a link to a folder is neither walked nor packed.
        if (entry.is_symlink()) {
            if (entry.is_regular_file()) {
                found(entry.path(), path);
            }
        } else if (entry.is_directory()) {
            WalkFolder(entry.path(), path, found);
        } else if (entry.is_regular_file()) {
            found(entry.path(), path);
        }
    }
}

// Opens a file to pack. O_NONBLOCK keeps a FIFO put in the file's place since
// the walk from blocking the send.
int OpenForPacking(const std::string& path, struct stat& info) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        throw fs::filesystem_error("Cannot open", fs::path(path), std::error_code(errno, std::generic_category()));
    }
    // The kind is checked on the opened descriptor, not the path, so a file swapped after the walk
    // is caught here.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        // A folder reports EISDIR; a failed fstat reports its errno, or EINVAL when errno is zero.
        const int error = S_ISDIR(info.st_mode) ? EISDIR : (errno ? errno : EINVAL);
        ::close(fd);
        throw fs::filesystem_error("Cannot pack (not a regular file)", fs::path(path),
                                   std::error_code(error, std::generic_category()));
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    // The caller owns the descriptor and must close or hand it on.
    return fd;
}

void PackFile(TArchiveWriter& writer, TFileList& fileList, std::string entryName, const std::string& sourcePath,
              const std::string& listPath) {
    struct stat info {};
    const int fd = OpenForPacking(sourcePath, info);
    // Backslashes become "/", the zip separator, before the name is checked.
    std::replace(entryName.begin(), entryName.end(), '\\', '/');
    std::string refusal;
    if (!IsValidUtf8(entryName) || !IsValidUtf8(listPath)) {
        refusal = "Cannot send a file whose name is not UTF-8 text: " + sourcePath;
    } else if (!IsSafeEntryName(entryName)) {
        refusal = "Cannot send a file under the name \"" + entryName + "\": " + sourcePath;
    }
    // Every refusal closes the descriptor itself, since AddFile never sees it.
    if (!refusal.empty()) {
        ::close(fd);
        throw std::runtime_error(refusal);
    }
    // AddFile closes fd even when it throws; the list element follows only a successful add, so a
    // failed file is never listed.
    writer.AddFile(entryName, sourcePath, fd, info);
    AppendFileEntry(fileList, listPath, info);
}

} // namespace

// Uses stat, which follows links, and opens nothing.
void AddFileEntry(TFileList& fileList, const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        throw fs::filesystem_error("Cannot read the file's attributes", fs::path(path),
                                   std::error_code(errno, std::generic_category()));
    }
    AppendFileEntry(fileList, path, info);
}

// "/home/u/docs/" gives "docs/" and "/" gives "". With the working folder /home/u, "." gives "u/"
// and ".." normalizes to "/home/", giving "home/".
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

fs::path BuildBundle(const std::vector<std::string>& paths, TFileList& fileList, TBundleDigests* digests) {
    fileList.clear();
    // A fresh GUID per bundle keeps concurrent builds from sharing a file.
    const fs::path archivePath = UserTempFolder() / (NewGuidText() + ".kestrowbundle");
    // Declared before the writer, so on a throw the writer is destroyed first and the file is
    // removed after it.
    TScopeGuard removeOnFailure([&] {
        std::error_code ignored;
        fs::remove(archivePath, ignored);
    });
    TArchiveWriter writer(archivePath, digests && digests->WantSha256);
    for (const std::string& item : paths) {
        if (fs::is_directory(fs::path(item))) {
            const std::string prefix = FolderEntryPrefix(item);
            // The list path keeps the folder as handed in, adding "/" only when missing: "docs"
            // and "docs/" both give "docs/x.txt".
            const std::string listBase = (!item.empty() && item.back() == '/') ? item : item + "/";
            WalkFolder(fs::path(item), std::string(), [&](const fs::path& file, const std::string& relative) {
                PackFile(writer, fileList, prefix + relative, file.string(), listBase + relative);
            });
        } else {
            // A single file is entered under its bare name; the list keeps the full path as handed
            // in.
            PackFile(writer, fileList, fs::path(item).filename().string(), item, item);
        }
    }
    // Close fills the digests; only after it succeeds is the archive kept.
    writer.Close(digests);
    removeOnFailure.Dismiss();
    return archivePath;
}

// fileList is taken by value and cleared once copied into the JSON, freeing it before
// serialization.
std::string BuildManifest(const std::string& objectKey, const std::string& md5Hex, TFileList fileList,
                          TUtcTime uploadedAt) {
    rapidjson::Document manifest;
    auto& a = manifest.GetAllocator();
    manifest.SetObject();
    manifest.AddMember("ObjectKey", rapidjson::Value(objectKey.c_str(), objectKey.size(), a), a);
    manifest.AddMember("Md5", rapidjson::Value(md5Hex.c_str(), md5Hex.size(), a), a);
    const std::string uploaded = FormatIso8601Utc(uploadedAt);
    manifest.AddMember("UploadedAt", rapidjson::Value(uploaded.c_str(), uploaded.size(), a), a);
    rapidjson::Value files(rapidjson::kArrayType);
    files.Reserve(static_cast<rapidjson::SizeType>(fileList.size()), a);
    for (const TFileListEntry& file : fileList) {
        rapidjson::Value element(rapidjson::kObjectType);
        element.AddMember("Path", rapidjson::Value(file.Path.c_str(), file.Path.size(), a), a);
        const std::string date = FormatIso8601Utc(file.Date);
        element.AddMember("Date", rapidjson::Value(date.c_str(), date.size(), a), a);
        // Size is written as a 64-bit JSON integer.
        element.AddMember("Size", rapidjson::Value(file.Size), a);
        files.PushBack(element, a);
    }
    fileList.clear();
    manifest.AddMember("Files", files, a);
    return ToCompactAsciiJson(manifest);
}

} // namespace kestrow
