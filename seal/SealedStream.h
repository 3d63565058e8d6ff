#pragma once

#include "common/Secret.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kestrow {

// A sealed stream: a header that carries the stream's own key, wrapped under
// the sealing key, then the plain bytes in chunks of 64 KiB, each sealed on
// its own with XChaCha20-Poly1305. A chunk's nonce is the stream's prefix,
// its index and a last-chunk flag, and the header is authenticated with every
// chunk: any range opens by itself, and a chunk that was changed, moved,
// taken from another stream, or made the last by a cut fails to open. The
// layout, byte by byte, is in docs/protocol.md.
inline constexpr size_t SealChunkBytes = 64 * 1024;
inline constexpr size_t SealTagBytes = 16;
inline constexpr size_t SealedChunkBytes = SealChunkBytes + SealTagBytes;
inline constexpr size_t SealHeaderBytes = 104;

enum class TSealedKind : uint8_t {
    skArchive = 1,
    skManifest = 2,
};

// What opening a sealed header (or a whole stream) found.
enum class TSealOpening {
    soOpened,
    soNoKey,         // this computer has no sealing key
    soOtherKey,      // sealed under another passphrase's key
    soDamaged,       // not a sealed stream, or changed since it was sealed
    soEarlierFormat, // sealed by an earlier version of Kestrow, whose bundles carry no identity or freshness
};

// The layout: a stream of n plain bytes is the header and ceil(n / 64 KiB)
// chunks (one empty chunk for an empty stream), each 16 bytes longer.
uint64_t SealedChunkCount(uint64_t plainSize);
uint64_t SealedSize(uint64_t plainSize);
// False for a size that no stream has.
[[nodiscard]] bool PlainSizeOfSealed(uint64_t sealedSize, uint64_t& plainSize);
uint64_t SealedOffsetOfChunk(uint64_t index);
// The largest plain size whose sealed stream fits in the limit (0 when none does).
uint64_t LargestPlainSizeWithin(uint64_t sealedLimit);

// The key of one stream, with its header.
class TStreamKey {
public:
    // A new stream of this kind, to be stored under the object key: a fresh
    // key and nonce prefix, the key wrapped under the sealing key.
    static TStreamKey Create(TSealedKind kind, const TSecret& sealingKey, const std::string& objectKey);

    // Opens the header of a stream stored under the object key.
    [[nodiscard]] static TSealOpening Open(std::string_view header, TSealedKind kind, const TSecret& sealingKey,
                                           const std::string& objectKey, TStreamKey& key);

    const std::string& Header() const { return FHeader; }
    bool IsSet() const { return !FKey.empty(); }

    // Seals chunk `index`: `size` plain bytes (SealChunkBytes but for the
    // last chunk) into size + SealTagBytes bytes at out.
    void SealChunk(uint64_t index, bool last, const unsigned char* plain, size_t size, unsigned char* out) const;
    // Opens a sealed chunk into sealedSize - SealTagBytes bytes at out; false
    // when it does not open as chunk `index` (and `last`) of this stream.
    [[nodiscard]] bool OpenChunk(uint64_t index, bool last, const unsigned char* sealed, size_t sealedSize,
                                 unsigned char* out) const;

private:
    std::string FHeader;
    TSecret FKey;
    std::string FPrefix;
};

// The id of the key that sealed the header, read without opening it; empty
// when the bytes are no sealed header of this version.
std::string SealedHeaderKeyId(std::string_view header);

// A whole stream in memory, and back.
std::string SealBytes(const TStreamKey& key, std::string_view plain);
[[nodiscard]] TSealOpening OpenBytes(std::string_view sealed, TSealedKind kind, const TSecret& sealingKey,
                                     const std::string& objectKey, std::string& plain);

} // namespace kestrow
