#pragma once

#include "seal/SealedStream.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <sys/types.h>

namespace kestrow {

// A sealed archive as a receiver reads it: its stored bytes (what the bucket
// holds, what the download keeps and what the manifest's MD5 is of) opened
// chunk by chunk into the plain zip archive. Any range opens by itself: the
// tail before the body, the body as it lands, a download taken up again. A
// chunk that does not open is never handed out; the view then says so.
class TSealedArchive {
public:
    // The archive named by the manifest, whose header and length (before
    // its padding) the sealed manifest carries, stored under the object key
    // with this size. soDamaged for a header that does not open with the
    // sealing key for that key, or a stored size other than the padded,
    // sealed archive of that length has.
    [[nodiscard]] static TSealOpening Open(const std::string& header, const TSecret& sealingKey,
                                           const std::string& objectKey, uint64_t archiveSize, uint64_t storedSize,
                                           std::shared_ptr<TSealedArchive>& archive);

    // The stored size of a sealed archive of this length, its padding included.
    static uint64_t StoredSizeOf(uint64_t archiveSize);
    // Where the stored bytes that hold the archive's last `count` bytes begin,
    // and where those of its last byte end: a tail without the padding.
    static uint64_t StoredTailStart(uint64_t archiveSize, uint64_t count);
    static uint64_t StoredArchiveEnd(uint64_t archiveSize);

    uint64_t StoredSize() const { return FStoredSize; }
    // The zip archive's length: what is read of it, its padding left out.
    uint64_t PlainSize() const { return FPlainSize; }

    // How much of the plain archive can be read once the stored bytes
    // [0, storedCount) are there: the whole chunks among them.
    uint64_t PlainArrived(uint64_t storedCount) const;
    // Where the chunk that holds the plain offset begins, in the stored bytes.
    uint64_t StoredStartOf(uint64_t plainOffset) const;

    // Opens stored bytes from `storedFirst` up to the end of the archive's
    // last chunk at least (the tail, with or without the padding after it):
    // the chunks that begin in them, up to the archive's end. False when one
    // does not open.
    [[nodiscard]] bool OpenTail(uint64_t storedFirst, const std::string& stored, uint64_t& plainOffset,
                                std::string& plain) const;
    // Opens the whole stored archive, its header included.
    [[nodiscard]] bool OpenWhole(const std::string& stored, std::string& plain) const;

    // Reads plain bytes at the offset from the stored file open on fd (the
    // download), the chunks read whole and opened; the last opened chunks of
    // each thread are kept for the next reads. Fewer bytes than asked when a
    // chunk does not open (Tampered() then says so) or cannot be read.
    ssize_t ReadPlain(int fd, void* out, size_t size, uint64_t plainOffset) const;

    // A chunk did not open: the archive was changed since it was sealed.
    bool Tampered() const { return FTampered.load(); }

private:
    bool OpenChunk(uint64_t index, const unsigned char* stored, size_t storedSize, unsigned char* plain) const;
    size_t StoredChunkSize(uint64_t index) const;

    TStreamKey FKey;
    uint64_t FStoredSize = 0;
    uint64_t FPlainSize = 0;     // the archive's
    uint64_t FStreamSize = 0;    // the stream's plain bytes, the padding included
    uint64_t FChunks = 0;        // of the stream
    uint64_t FArchiveChunks = 0; // those that hold the archive's bytes
    uint64_t FSerial = 0;        // tells this archive's chunks apart in the threads' caches
    mutable std::atomic<bool> FTampered{false};
};

} // namespace kestrow
