#pragma once

#include "common/FileNames.h"
#include "common/UtcTime.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace kestrow {

// One element of a manifest's "Files": what was packed, as a record of the send.
struct TFileListEntry {
    std::string Path; // as handed in, or the folder as handed in joined with the path inside it
    TUtcTime Date;    // last modification, UTC
    int64_t Size = 0;
    bool operator==(const TFileListEntry&) const = default;
};

using TFileList = std::vector<TFileListEntry>;

// Digests of the finished archive, computed while it is written so the file
// is not read again. Sha256Hex is filled only when asked for.
struct TBundleDigests {
    bool WantSha256 = false;
    std::string Md5Hex;
    std::string Sha256Hex;
};

// Appends the file-list element of the file at the path. Throws
// std::filesystem::filesystem_error when the file does not exist.
void AddFileEntry(TFileList& fileList, const std::string& path);

// Packs the paths, in order, into a new archive "<GUID>.kestrowbundle" in the
// user's temporary folder and returns its path; fileList receives one element
// per packed file. A path that cannot be packed throws the file system's
// error, after the partial archive has been deleted.
[[nodiscard]] std::filesystem::path BuildBundle(const std::vector<std::string>& paths, TFileList& fileList,
                                                TBundleDigests* digests = nullptr);

// The prefix of the entry names of the files found in a chosen folder: the
// folder's own name and "/", or nothing for the root folder, which has no name.
std::string FolderEntryPrefix(const std::string& folderPath);

// The manifest text: compact ASCII JSON with ObjectKey, Md5, UploadedAt, Files.
std::string BuildManifest(const std::string& objectKey, const std::string& md5Hex, TFileList fileList,
                          TUtcTime uploadedAt = UtcNow());

} // namespace kestrow
