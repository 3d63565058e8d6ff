#pragma once

#include "zip/ByteBuffer.h"

#include <cstdint>
#include <filesystem>
#include <string>

namespace kestrow {

// The archive file as it is written from start to end: a write-back buffer
// over pwrite, so that the many small headers cost no system call each, and
// so that the writer knows which part of the file has reached the kernel for
// the hasher and the upload. A local header is patched once its entry
// closes; bytes declared final are never changed, since they may be hashed
// or sent.
class TArchiveFile {
public:
    // Creates the file. Throws std::filesystem::filesystem_error.
    explicit TArchiveFile(const std::filesystem::path& path);
    ~TArchiveFile();
    TArchiveFile(const TArchiveFile&) = delete;
    TArchiveFile& operator=(const TArchiveFile&) = delete;

    // Appends the bytes; 0 on an error (then Error() tells it).
    size_t Write(const void* data, size_t size);
    [[nodiscard]] bool Flush();
    // Flushes when the buffer holds enough to be worth a system call.
    [[nodiscard]] bool FlushIfLarge();

    // Everything before this offset is in the kernel.
    uint64_t WrittenUpTo() const;
    // Bytes before the offset will not change any more.
    void MarkFinal(uint64_t upTo);

    // Overwrites bytes already written at `offset` (not final ones).
    [[nodiscard]] bool Patch(uint64_t offset, const void* data, size_t size);

    // The file's size so far, buffered bytes included.
    uint64_t Position() const { return FPosition; }
    int Error() const { return FError; }
    const std::string& Path() const { return FPath; }

    // Flushes and closes; throws the first error met.
    void CloseFile();

private:
    bool WriteAt(const unsigned char* data, size_t size, uint64_t offset);

    std::string FPath;
    int FFd = -1;
    TBytes FBuffer;
    uint64_t FBufferStart = 0;
    uint64_t FPosition = 0;
    uint64_t FFinal = 0;
    int FError = 0;
};

} // namespace kestrow
