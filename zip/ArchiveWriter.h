#pragma once

#include "zip/ArchiveHasher.h"
#include "zip/ArchiveProgress.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <sys/stat.h>

namespace kestrow {

struct TArchiveWriterOptions {
    // False: no digest of the archive is computed, and Close gives none (its
    // caller digests another file, the sealed one, or none at all).
    bool WantDigests = true;
    bool WantSha256 = false;
    int64_t MaxArchiveSize = -1;          // TArchiveTooLarge once the file grows past it
    TArchiveProgress* Progress = nullptr; // counts the bytes read, and cancels
    // Told as the file grows, on the writing thread: bytes [0, written) are
    // in the file, and those in [heldFrom, heldTo), the local header of the
    // entry being written, will still change (an empty range: none).
    std::function<void(uint64_t written, uint64_t heldFrom, uint64_t heldTo)> OnWritten;
};

// Thrown once the archive grows past TArchiveWriterOptions::MaxArchiveSize.
class TArchiveTooLarge : public std::runtime_error {
public:
    TArchiveTooLarge() : std::runtime_error("The archive is larger than its limit") {}
};

// Thrown when a file being packed changed while it was read: its size,
// modification time or change time differ from when it was opened, or it did
// not hold the bytes it said. The entry would be torn.
class TFileChangedWhilePacked : public std::runtime_error {
public:
    explicit TFileChangedWhilePacked(std::string path)
        : std::runtime_error("The file changed while it was packed: " + path), FPath(std::move(path)) {}
    const std::string& Path() const { return FPath; }

private:
    std::string FPath;
};

// Writes a zip archive whose entries are deflated on every core: each file is
// cut into pieces that worker threads compress (pieces after the first are
// primed with the 32 KiB before them, so the ratio stays that of one stream),
// and the pieces are written in order as pre-compressed entries. Incompressible
// pieces go as stored Deflate blocks. The archive's MD5 (and SHA-256), when
// wanted, is computed from the finished part of the file while the rest is
// written.
class TArchiveWriter {
public:
    // Creates the archive as a new file. Throws std::runtime_error.
    TArchiveWriter(const std::filesystem::path& path, const TArchiveWriterOptions& options);
    ~TArchiveWriter();
    TArchiveWriter(const TArchiveWriter&) = delete;
    TArchiveWriter& operator=(const TArchiveWriter&) = delete;

    // Adds the open file (read to its end; closed by this call, also when it
    // throws) as one Deflate entry with the time and permission bits of info,
    // which must be what fstat gave when the file was opened. sourcePath only
    // names the file in error messages. Throws TFileChangedWhilePacked,
    // TCancelled, std::filesystem::filesystem_error or std::runtime_error.
    void AddFile(const std::string& entryName, const std::string& sourcePath, int fd, const struct stat& info);

    // Adds a folder as a directory entry ("name/", stored, no data) with the
    // time and permission bits of info, so that an empty folder travels too.
    void AddFolder(const std::string& entryName, const struct stat& info);

    // Writes the central directory and closes the file.
    void Close(TArchiveDigests* digests);

private:
    struct TState;
    std::unique_ptr<TState> FState;
};

} // namespace kestrow
