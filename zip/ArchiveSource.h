#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <minizip/unzip.h>
#include <mutex>
#include <string>
#include <sys/types.h>

namespace kestrow {

struct TUnzipClose {
    void operator()(void* archive) const { unzClose(archive); }
};
using TUnzipHandle = std::unique_ptr<void, TUnzipClose>;

// A zip reader on an archive file. Throws std::runtime_error when the file is
// not a zip archive (or cannot be read).
TUnzipHandle OpenArchiveFile(const std::filesystem::path& archive);

// A zip reader on archive bytes held in memory, which must outlive it; null
// when they are not a zip archive.
TUnzipHandle OpenArchiveBytes(const std::string& bytes);

// An archive that is still arriving: its tail (the central directory) is
// fetched first and held in memory, and the rest lands in a file from its
// start. Readers made by Open see the whole archive; a read of bytes that
// have not landed yet waits for them, or, before WaitForBody, fails at once
// and notes where the missing bytes began (to fetch more of the tail).
class TArrivingArchive {
public:
    // Reads the archive's bytes at an offset from the file open on fd: the
    // file's own bytes by default; a sealed archive's file is opened chunk by
    // chunk (TSealedArchive::ReadPlain). Returns what it read, or -1.
    using TBodyReader = std::function<ssize_t(int fd, void* buffer, size_t size, uint64_t offset)>;

    TArrivingArchive(std::filesystem::path file, uint64_t size, TBodyReader reader = TBodyReader());
    ~TArrivingArchive();
    TArrivingArchive(const TArrivingArchive&) = delete;
    TArrivingArchive& operator=(const TArrivingArchive&) = delete;

    uint64_t Size() const { return FSize; }
    // The bytes [offset, Size()).
    void SetTail(uint64_t offset, std::string bytes);
    uint64_t TailOffset() const;
    // Reads of missing bytes wait from now on.
    void WaitForBody();
    // The file holds the archive's bytes [0, count).
    void Arrived(uint64_t count);
    // No more bytes will land: waiting readers, and later ones, get nothing.
    void Fail();
    // The lowest offset that a read missed, or Size() when none did.
    uint64_t LowestMissing() const;
    // How many bytes from the offset can be read now, without waiting.
    uint64_t ReadableAt(uint64_t offset) const;

    // A reader for one thread; null when the bytes it needs to open are missing.
    TUnzipHandle Open();

    // For the reader's file functions.
    size_t Read(int& fd, uint64_t offset, void* buffer, size_t size);

private:
    std::filesystem::path FFile;
    uint64_t FSize;
    TBodyReader FReader;
    mutable std::mutex FMutex;
    std::condition_variable FArrived;
    uint64_t FTailOffset;
    std::string FTail;
    uint64_t FInFile = 0;
    bool FWait = false;
    bool FFailed = false;
    uint64_t FLowestMissing;
};

} // namespace kestrow
