#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <minizip/unzip.h>
#include <mutex>
#include <set>
#include <string>
#include <sys/types.h>

namespace kestrow {

struct TUnzipClose {
    void operator()(void* archive) const { unzClose(archive); }
};
using TUnzipHandle = std::unique_ptr<void, TUnzipClose>;

class TArchiveStream;

// One thread's way into an archive: minizip's reader for the central
// directory and the local headers, and the archive's bytes at an offset for
// the entries' data, read in large pieces (minizip reads its data 16 KiB at a
// time, and copies and sums every byte once more). Both share one read-ahead
// window, so that the data of a small entry comes with its header.
class TArchiveReader {
public:
    TArchiveReader();
    explicit TArchiveReader(std::unique_ptr<TArchiveStream> stream);
    ~TArchiveReader();
    TArchiveReader(TArchiveReader&&) noexcept;
    TArchiveReader& operator=(TArchiveReader&&) noexcept;

    // The minizip reader; null when the bytes are not a zip archive.
    unzFile get() const { return FZip.get(); }
    explicit operator bool() const { return FZip != nullptr; }
    // Up to `size` bytes from the offset; fewer only at the archive's end or
    // when its bytes cannot be had.
    size_t ReadAt(uint64_t offset, void* buffer, size_t size);

private:
    std::unique_ptr<TArchiveStream> FStream; // outlives the minizip reader that reads through it
    TUnzipHandle FZip;
};

// A reader on an archive file. Throws std::runtime_error when the file is
// not a zip archive (or cannot be read).
TArchiveReader OpenArchiveFile(const std::filesystem::path& archive);

// A reader on archive bytes held in memory, which must outlive it; null
// when they are not a zip archive.
TArchiveReader OpenArchiveBytes(const std::string& bytes);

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
    TArchiveReader Open();

    // For the readers.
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
    // The ends that waiting reads need in the file: a byte landing wakes them
    // only once the lowest is there, not at each piece of the download.
    std::multiset<uint64_t> FWaiting;
    bool FWait = false;
    bool FFailed = false;
    uint64_t FLowestMissing;
};

} // namespace kestrow
