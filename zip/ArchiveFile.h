#pragma once

#include "zip/ByteBuffer.h"

#include <cstdint>
#include <filesystem>
#include <minizip/ioapi.h>
#include <string>

namespace kestrow {

// The archive file under minizip: a write-back buffer over pwrite, so that
// minizip's many small header writes cost no system call each, and so that
// the writer knows which part of the file has reached the kernel for the
// hasher and the upload. Bytes declared final may be written again only with
// the same values (minizip rewrites every local header when its entry
// closes); a change there fails the write, since they may be hashed or sent.
class TArchiveFile {
public:
    // Creates the file. Throws std::filesystem::filesystem_error.
    explicit TArchiveFile(const std::filesystem::path& path);
    ~TArchiveFile();
    TArchiveFile(const TArchiveFile&) = delete;
    TArchiveFile& operator=(const TArchiveFile&) = delete;

    // minizip's file functions over this file.
    zlib_filefunc64_def Functions();

    size_t Write(const void* data, size_t size);
    [[nodiscard]] bool Flush();
    // Flushes when the buffer holds enough to be worth a system call.
    [[nodiscard]] bool FlushIfLarge();

    // Everything before this offset is in the kernel.
    uint64_t WrittenUpTo() const;
    // Bytes before the offset will not change any more.
    void MarkFinal(uint64_t upTo);

    // Overwrites bytes already written at `offset` (which must lie in the
    // buffer or before it, and not in the final bytes).
    [[nodiscard]] bool Patch(uint64_t offset, const void* data, size_t size);
    // Reads bytes already written back; 0 or the error.
    int ReadBack(uint64_t offset, void* data, size_t size);

    void Seek(uint64_t position) { FPosition = position; }
    uint64_t Position() const { return FPosition; }
    uint64_t End() const { return FEnd; }
    int Error() const { return FError; }
    const std::string& Path() const { return FPath; }

    // Flushes and closes; throws the first error met.
    void CloseFile();

private:
    bool WriteAt(const unsigned char* data, size_t size, uint64_t offset);
    bool SameAsWritten(const unsigned char* data, size_t size, uint64_t offset);

    std::string FPath;
    int FFd = -1;
    TBytes FBuffer;
    uint64_t FBufferStart = 0;
    uint64_t FPosition = 0;
    uint64_t FEnd = 0;
    uint64_t FFinal = 0;
    int FError = 0;
};

} // namespace kestrow
