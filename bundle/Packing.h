#pragma once

#include "bundle/Manifest.h"
#include "zip/ArchiveHasher.h"
#include "zip/ArchiveWriter.h"
#include "zip/PackList.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace kestrow {

class TTransferProgress;

// The largest archive that is sent (after compression), in bytes.
inline constexpr int64_t MaxBundleSize = 524288000;
// What a receiver accepts beyond it: room for the archive of a peer whose
// zip writer rounds differently, and nothing near the size of a disk.
inline constexpr int64_t ReceivedBundleMargin = 1 << 20;

// How a bundle is packed, beyond its paths.
struct TBundleOptions {
    int64_t MaxArchiveSize = -1;          // packing stops as soon as the archive grows past it
    TTransferProgress* Context = nullptr; // progress of the packing phase, and cancel
    // Told as the archive grows (see TArchiveWriterOptions::OnWritten), with its path.
    std::function<void(const std::filesystem::path& archive, uint64_t written, uint64_t heldFrom, uint64_t heldTo)>
        OnWritten;
    // Told when packing starts again from nothing: a file changed while it was read.
    std::function<void()> OnRestart;
    // Empty folders go as directory entries, so that they arrive. Without,
    // the archive holds files alone, every one of them Deflate, in the order
    // of the file list: what a program of the earlier rules reads.
    bool FolderEntries = true;
    // The empty folders of the paths, as entries or left out (their entry
    // names without the final "/").
    std::vector<std::string>* EmptyFolders = nullptr;
};

// Appends the file-list element of a packed file, from what the packer read
// of it.
void AddFileEntry(TFileList& fileList, const std::string& path, const struct stat& info);

// Packs the paths, in order, into a new archive "<GUID>.kestrowbundle" in the
// user's temporary folder and returns its path; fileList receives one element
// per packed file. A file that changes while it is read (size, modification
// or change time) is never sent torn: the bundle is packed again once, and a
// second change fails the send naming the file. A path that cannot be packed
// throws the file system's error, after the partial archive has been deleted;
// so do a cancel (TCancelled) and the size limit (TArchiveTooLarge).
[[nodiscard]] std::filesystem::path BuildBundle(const std::vector<std::string>& paths, TFileList& fileList,
                                                TArchiveDigests* digests = nullptr,
                                                const TBundleOptions& options = TBundleOptions());
// The same with the paths' items collected already (CollectPackItems).
[[nodiscard]] std::filesystem::path BuildBundle(const std::vector<TPackItem>& items, TFileList& fileList,
                                                TArchiveDigests* digests = nullptr,
                                                const TBundleOptions& options = TBundleOptions());

} // namespace kestrow
