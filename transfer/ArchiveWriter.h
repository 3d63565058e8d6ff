#pragma once

#include "transfer/Bundle.h"

#include <filesystem>
#include <memory>
#include <string>
#include <sys/stat.h>

namespace kestrow {

// Writes a zip archive whose entries are deflated on every core: each file is
// cut into pieces that worker threads compress (pieces after the first are
// primed with the 32 KiB before them, so the ratio stays that of one stream),
// and the pieces are written in order as pre-compressed entries. Incompressible
// pieces go as stored Deflate blocks. The archive's MD5 (and SHA-256) is
// computed from the finished part of the file while the rest is written.
class TArchiveWriter {
public:
    // Creates the archive as a new file. Throws std::runtime_error.
    TArchiveWriter(const std::filesystem::path& path, bool wantSha256);
    ~TArchiveWriter();
    TArchiveWriter(const TArchiveWriter&) = delete;
    TArchiveWriter& operator=(const TArchiveWriter&) = delete;

    // Adds the open file (read to its end; closed by this call, also when it
    // throws) as one Deflate entry with the time and permission bits of info.
    // sourcePath only names the file in error messages. Throws
    // std::filesystem::filesystem_error or std::runtime_error.
    void AddFile(const std::string& entryName, const std::string& sourcePath, int fd, const struct stat& info);

    // Writes the central directory and closes the file.
    void Close(TBundleDigests* digests);

private:
    struct TState;
    std::unique_ptr<TState> FState;
};

} // namespace kestrow
