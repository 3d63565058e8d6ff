#include "bundle/SealedArchive.h"

#include "common/FileBytes.h"
#include "seal/SizeClasses.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace kestrow {

namespace {

std::atomic<uint64_t> NextSerial{1};

// The chunks a thread opened last: minizip reads a header, then the data
// after it, in small pieces; each chunk is opened once, not once per piece.
struct TOpenedChunk {
    uint64_t Serial = 0;
    uint64_t Index = 0;
    std::vector<unsigned char> Plain;
};
constexpr size_t CachedChunks = 2;
thread_local TOpenedChunk Cache[CachedChunks];
thread_local size_t CacheNext = 0;

} // namespace

TSealOpening TSealedArchive::Open(const std::string& header, const TSecret& sealingKey, const std::string& objectKey,
                                  uint64_t archiveSize, uint64_t storedSize, std::shared_ptr<TSealedArchive>& archive) {
    auto opened = std::make_shared<TSealedArchive>();
    const TSealOpening opening = TStreamKey::Open(header, TSealedKind::skArchive, sealingKey, objectKey, opened->FKey);
    if (opening != TSealOpening::soOpened) {
        return opening;
    }
    if (storedSize != StoredSizeOf(archiveSize) || !PlainSizeOfSealed(storedSize, opened->FStreamSize)) {
        return TSealOpening::soDamaged;
    }
    opened->FPlainSize = archiveSize;
    opened->FStoredSize = storedSize;
    opened->FChunks = SealedChunkCount(opened->FStreamSize);
    opened->FArchiveChunks = SealedChunkCount(archiveSize);
    opened->FSerial = NextSerial++;
    archive = std::move(opened);
    return TSealOpening::soOpened;
}

uint64_t TSealedArchive::StoredSizeOf(uint64_t archiveSize) {
    return SealedSize(PaddedArchiveSize(archiveSize));
}

uint64_t TSealedArchive::StoredTailStart(uint64_t archiveSize, uint64_t count) {
    const uint64_t from = archiveSize > count ? archiveSize - count : 0;
    return SealedOffsetOfChunk(from / SealChunkBytes);
}

uint64_t TSealedArchive::StoredArchiveEnd(uint64_t archiveSize) {
    const uint64_t last = SealedChunkCount(archiveSize) - 1;
    const uint64_t streamSize = PaddedArchiveSize(archiveSize);
    const uint64_t chunkEnd = std::min<uint64_t>((last + 1) * SealChunkBytes, streamSize);
    return SealedOffsetOfChunk(last) + (chunkEnd - last * SealChunkBytes) + SealTagBytes;
}

uint64_t TSealedArchive::PlainArrived(uint64_t storedCount) const {
    if (storedCount >= FStoredSize) {
        return FPlainSize;
    }
    if (storedCount < SealHeaderBytes) {
        return 0;
    }
    return std::min(FPlainSize, (storedCount - SealHeaderBytes) / SealedChunkBytes * SealChunkBytes);
}

uint64_t TSealedArchive::StoredStartOf(uint64_t plainOffset) const {
    return SealedOffsetOfChunk(std::min(plainOffset / SealChunkBytes, FChunks - 1));
}

size_t TSealedArchive::StoredChunkSize(uint64_t index) const {
    return static_cast<size_t>(std::min<uint64_t>(SealedChunkBytes, FStoredSize - SealedOffsetOfChunk(index)));
}

bool TSealedArchive::OpenChunk(uint64_t index, const unsigned char* stored, size_t storedSize,
                               unsigned char* plain) const {
    if (index >= FChunks || storedSize != StoredChunkSize(index) ||
        !FKey.OpenChunk(index, index + 1 == FChunks, stored, storedSize, plain)) {
        FTampered = true;
        return false;
    }
    return true;
}

bool TSealedArchive::OpenTail(uint64_t storedFirst, const std::string& stored, uint64_t& plainOffset,
                              std::string& plain) const {
    plain.clear();
    const uint64_t archiveEnd = SealedOffsetOfChunk(FArchiveChunks - 1) + StoredChunkSize(FArchiveChunks - 1);
    if (storedFirst + stored.size() < archiveEnd || storedFirst + stored.size() > FStoredSize) {
        return false;
    }
    // The first chunk that begins within the bytes.
    uint64_t index =
        storedFirst <= SealHeaderBytes ? 0 : (storedFirst - SealHeaderBytes + SealedChunkBytes - 1) / SealedChunkBytes;
    if (index >= FArchiveChunks) {
        index = FArchiveChunks - 1;
        if (SealedOffsetOfChunk(index) < storedFirst) {
            return false;
        }
    }
    plainOffset = index * SealChunkBytes;
    // The whole chunks, the last one's padding included, cut at the archive's end.
    std::string opened(static_cast<size_t>((FArchiveChunks - index) * SealChunkBytes), '\0');
    for (uint64_t i = index; i < FArchiveChunks; ++i) {
        const size_t size = StoredChunkSize(i);
        if (!OpenChunk(i,
                       reinterpret_cast<const unsigned char*>(stored.data()) + (SealedOffsetOfChunk(i) - storedFirst),
                       size, reinterpret_cast<unsigned char*>(opened.data()) + (i - index) * SealChunkBytes)) {
            return false;
        }
    }
    opened.resize(static_cast<size_t>(FPlainSize - plainOffset));
    plain = std::move(opened);
    return true;
}

bool TSealedArchive::OpenWhole(const std::string& stored, std::string& plain) const {
    uint64_t offset = 0;
    // The header that came with the archive is the one the manifest carried.
    if (stored.size() < SealHeaderBytes || stored.compare(0, SealHeaderBytes, FKey.Header()) != 0) {
        FTampered = true;
        return false;
    }
    return OpenTail(0, stored, offset, plain) && offset == 0;
}

ssize_t TSealedArchive::ReadPlain(int fd, void* out, size_t size, uint64_t plainOffset) const {
    auto* into = static_cast<unsigned char*>(out);
    size_t done = 0;
    std::vector<unsigned char> stored;
    while (done < size && plainOffset + done < FPlainSize) {
        const uint64_t at = plainOffset + done;
        const uint64_t index = at / SealChunkBytes;
        TOpenedChunk* chunk = nullptr;
        for (TOpenedChunk& cached : Cache) {
            if (cached.Serial == FSerial && cached.Index == index) {
                chunk = &cached;
            }
        }
        if (!chunk) {
            const size_t storedSize = StoredChunkSize(index);
            stored.resize(storedSize);
            size_t got = 0;
            while (got < storedSize) {
                const ssize_t n = ReadAt(fd, stored.data() + got, storedSize - got, SealedOffsetOfChunk(index) + got);
                if (n <= 0) {
                    return static_cast<ssize_t>(done);
                }
                got += static_cast<size_t>(n);
            }
            chunk = &Cache[CacheNext];
            CacheNext = (CacheNext + 1) % CachedChunks;
            chunk->Serial = 0;
            chunk->Plain.resize(storedSize - SealTagBytes);
            if (!OpenChunk(index, stored.data(), storedSize, chunk->Plain.data())) {
                return static_cast<ssize_t>(done);
            }
            chunk->Serial = FSerial;
            chunk->Index = index;
        }
        const size_t within = static_cast<size_t>(at - index * SealChunkBytes);
        // The padding after the archive is never handed out.
        const size_t n =
            static_cast<size_t>(std::min<uint64_t>({size - done, chunk->Plain.size() - within, FPlainSize - at}));
        std::memcpy(into + done, chunk->Plain.data() + within, n);
        done += n;
    }
    return static_cast<ssize_t>(done);
}

} // namespace kestrow
