/*
 * Implements the sealed stream. A fixed header carries a random per-stream key, wrapped under a
 * key derived from the sealing key, and XChaCha20-Poly1305 chunks follow it. TStreamKey::Create
 * builds the header; Open checks its shape and key id and unwraps the key. SealChunk and OpenChunk
 * then use nonces built from the header's prefix, the chunk index and a last-chunk flag, with the
 * whole header as associated data. The size functions map plain lengths to sealed lengths and
 * offsets, and SealBytes and OpenBytes apply all of this to a whole buffer in memory.
 */
#include "seal/SealedStream.h"

#include "seal/SealingKey.h"

#include <cstring>
#include <sodium.h>
#include <stdexcept>

namespace kestrow {

namespace {

// The header: magic, version, kind, log2 of the chunk size, a reserved byte,
// the key id, the nonce prefix, the wrapping nonce, the wrapped key and its tag.
const unsigned char Magic[4] = {'K', 'S', 'E', 'A'};
// 2: the sealed manifest carries the bundle's identity and freshness, and
// the archive may end with padding (docs/protocol.md). Streams of version 1,
// which earlier versions wrote, are told apart and refused.
constexpr unsigned char FormatVersion = 2;
// Version 1 headers are recognised only so that they can be reported as soEarlierFormat instead of
// soDamaged.
constexpr unsigned char EarlierFormatVersion = 1;
// Chunks hold 2^16 = 65,536 plain bytes, which the static_assert ties to SealChunkBytes.
constexpr unsigned char ChunkShift = 16;
// The header offsets are: key id from 8, prefix 16–32, wrapping nonce 32–56, then the 32-byte
// wrapped key and its 16-byte tag, ending at 56 + 32 + 16 = 104.
constexpr size_t KeyIdAt = 8;
constexpr size_t PrefixAt = 16;
constexpr size_t PrefixBytes = 16;
constexpr size_t WrapNonceAt = 32;
constexpr size_t WrappedKeyAt = 56;
constexpr size_t StreamKeyBytes = crypto_aead_xchacha20poly1305_ietf_KEYBYTES;
constexpr size_t NonceBytes = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;

static_assert(SealTagBytes == crypto_aead_xchacha20poly1305_ietf_ABYTES);
static_assert(SealChunkBytes == size_t(1) << ChunkShift);
static_assert(WrappedKeyAt + StreamKeyBytes + SealTagBytes == SealHeaderBytes);
// A chunk nonce is the 16-byte prefix, 7 index bytes and one flag byte, which together fill the
// 24-byte nonce.
static_assert(PrefixBytes + 7 + 1 == NonceBytes);

const unsigned char* Bytes(const std::string& s) {
    return reinterpret_cast<const unsigned char*>(s.data());
}

const unsigned char* Bytes(std::string_view s) {
    return reinterpret_cast<const unsigned char*>(s.data());
}

// What the wrapped key is bound to: the header up to the wrapping nonce
// (magic, version, kind, key id, prefix) and the object's key, so that a
// stream copied under another key, or made another kind, does not open.
std::string WrapBinding(std::string_view header, const std::string& objectKey) {
    return std::string(header.substr(0, WrapNonceAt)) + objectKey;
}

// Checks the magic, version, kind, chunk shift and a zero reserved byte. The key id, prefix and
// wrapped key are left for the unwrap to check.
bool HeaderShapeIs(std::string_view header, TSealedKind kind, unsigned char version = FormatVersion) {
    return header.size() >= SealHeaderBytes && std::memcmp(header.data(), Magic, sizeof Magic) == 0 &&
           static_cast<unsigned char>(header[4]) == version &&
           static_cast<unsigned char>(header[5]) == static_cast<unsigned char>(kind) &&
           static_cast<unsigned char>(header[6]) == ChunkShift && header[7] == 0;
}

} // namespace

// An empty stream still has one empty chunk, which carries the last-chunk flag. For example,
// 65,537 bytes need 2 chunks.
uint64_t SealedChunkCount(uint64_t plainSize) {
    return plainSize == 0 ? 1 : (plainSize + SealChunkBytes - 1) / SealChunkBytes;
}

// For example, 65,537 plain bytes seal to 104 + 65,537 + 2 × 16 = 65,673 bytes.
uint64_t SealedSize(uint64_t plainSize) {
    return SealHeaderBytes + plainSize + SealedChunkCount(plainSize) * SealTagBytes;
}

// Inverts SealedSize. For example, 65,673 bytes leave a body of 65,569: one full sealed chunk of
// 65,552 and a rest of 17. That makes 2 chunks and 65,569 − 32 = 65,537 plain bytes.
bool PlainSizeOfSealed(uint64_t sealedSize, uint64_t& plainSize) {
    // Anything shorter than the header plus one tag cannot hold even the empty stream's single
    // chunk.
    if (sealedSize < SealHeaderBytes + SealTagBytes) {
        return false;
    }
    const uint64_t body = sealedSize - SealHeaderBytes;
    const uint64_t full = body / SealedChunkBytes;
    const uint64_t rest = body % SealedChunkBytes;
    if (rest != 0 && rest < SealTagBytes) {
        return false;
    }
    if (rest == SealTagBytes && full > 0) {
        return false; // an empty chunk ends only an empty stream
    }
    const uint64_t chunks = full + (rest != 0 ? 1 : 0);
    plainSize = body - chunks * SealTagBytes;
    return true;
}

uint64_t SealedOffsetOfChunk(uint64_t index) {
    return SealHeaderBytes + index * SealedChunkBytes;
}

// Each whole sealed chunk inside the limit gives 64 KiB. A partial remainder gives what exceeds
// its tag, so a remainder of exactly 16 bytes adds nothing.
uint64_t LargestPlainSizeWithin(uint64_t sealedLimit) {
    if (sealedLimit < SealedSize(0)) {
        return 0;
    }
    const uint64_t body = sealedLimit - SealHeaderBytes;
    const uint64_t full = body / SealedChunkBytes;
    const uint64_t rest = body % SealedChunkBytes;
    return full * SealChunkBytes + (rest > SealTagBytes ? rest - SealTagBytes : 0);
}

TStreamKey TStreamKey::Create(TSealedKind kind, const TSecret& sealingKey, const std::string& objectKey) {
    // A key of any other length throws, so an empty key, which means sealing is off, cannot create
    // a stream.
    if (sealingKey.size() != SealingKeyBytes) {
        throw std::runtime_error("No sealing key");
    }
    TStreamKey key;
    // Each stream gets its own random key and prefix. Chunk nonces, which restart at index 0, are
    // therefore never repeated under one key.
    key.FKey = RandomSecret(StreamKeyBytes);
    key.FPrefix = RandomBytes(PrefixBytes);
    // The zero fill leaves the reserved byte at 7 zero, as HeaderShapeIs requires.
    std::string header(SealHeaderBytes, '\0');
    std::memcpy(header.data(), Magic, sizeof Magic);
    header[4] = static_cast<char>(FormatVersion);
    header[5] = static_cast<char>(kind);
    header[6] = static_cast<char>(ChunkShift);
    header.replace(KeyIdAt, SealingKeyIdBytes, KeyIdOf(sealingKey));
    header.replace(PrefixAt, PrefixBytes, key.FPrefix);
    const std::string nonce = RandomBytes(NonceBytes);
    header.replace(WrapNonceAt, NonceBytes, nonce);
    const TSecret wrappingKey = WrappingKeyOf(sealingKey);
    const std::string binding = WrapBinding(header, objectKey);
    unsigned long long wrappedSize = 0;
    // Encrypts the stream key into bytes 56–104, using the first 32 header bytes plus the object
    // key as associated data.
    crypto_aead_xchacha20poly1305_ietf_encrypt(reinterpret_cast<unsigned char*>(header.data()) + WrappedKeyAt,
                                               &wrappedSize, key.FKey.Bytes(), key.FKey.size(), Bytes(binding),
                                               binding.size(), nullptr, Bytes(nonce), wrappingKey.Bytes());
    key.FHeader = std::move(header);
    return key;
}

TSealOpening TStreamKey::Open(std::string_view header, TSealedKind kind, const TSecret& sealingKey,
                              const std::string& objectKey, TStreamKey& key) {
    // A version 1 header gets its own outcome, so the caller can say why the stream will not open.
    if (!HeaderShapeIs(header, kind)) {
        return HeaderShapeIs(header, kind, EarlierFormatVersion) ? TSealOpening::soEarlierFormat
                                                                 : TSealOpening::soDamaged;
    }
    // Only the first 104 bytes are the header. OpenBytes passes the whole stream here.
    header = header.substr(0, SealHeaderBytes);
    // Shape is checked before the key, so a damaged stream reports damage even where sealing is
    // off.
    if (sealingKey.empty()) {
        return TSealOpening::soNoKey;
    }
    // A different key id means another sealing key and is reported without decrypting. A matching
    // id whose unwrap fails is damage.
    if (header.substr(KeyIdAt, SealingKeyIdBytes) != KeyIdOf(sealingKey)) {
        return TSealOpening::soOtherKey;
    }
    const TSecret wrappingKey = WrappingKeyOf(sealingKey);
    const std::string binding = WrapBinding(header, objectKey);
    TSecret streamKey = TSecret::OfSize(StreamKeyBytes);
    unsigned long long size = 0;
    const int rc = crypto_aead_xchacha20poly1305_ietf_decrypt(
        streamKey.Bytes(), &size, nullptr, Bytes(header) + WrappedKeyAt, StreamKeyBytes + SealTagBytes, Bytes(binding),
        binding.size(), Bytes(header) + WrapNonceAt, wrappingKey.Bytes());
    if (rc != 0) {
        return TSealOpening::soDamaged;
    }
    // The opened key keeps the exact header bytes, so its chunks authenticate against the same
    // bytes that sealed them.
    key.FHeader = std::string(header);
    key.FKey = std::move(streamKey);
    key.FPrefix = std::string(header.substr(PrefixAt, PrefixBytes));
    return TSealOpening::soOpened;
}

namespace {

// The index fills 7 big-endian bytes, which is why indexes of 2^56 or more are refused. The final
// byte is 1 only for the last chunk, so cutting a stream short leaves a new last chunk that fails
// to open.
void ChunkNonce(const std::string& prefix, uint64_t index, bool last, unsigned char* nonce) {
    std::memcpy(nonce, prefix.data(), PrefixBytes);
    for (int i = 0; i < 7; ++i) {
        nonce[PrefixBytes + i] = static_cast<unsigned char>(index >> (8 * (6 - i)));
    }
    nonce[NonceBytes - 1] = last ? 1 : 0;
}

} // namespace

void TStreamKey::SealChunk(uint64_t index, bool last, const unsigned char* plain, size_t size,
                           unsigned char* out) const {
    // Indexes beyond 7 bytes and chunks over 64 KiB throw. `out` must have room for size + 16
    // bytes.
    if (index >> 56 != 0 || size > SealChunkBytes) {
        throw std::runtime_error("A sealed chunk out of range");
    }
    unsigned char nonce[NonceBytes];
    ChunkNonce(FPrefix, index, last, nonce);
    unsigned long long sealedSize = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(out, &sealedSize, plain, size, Bytes(FHeader), FHeader.size(), nullptr,
                                               nonce, FKey.Bytes());
}

bool TStreamKey::OpenChunk(uint64_t index, bool last, const unsigned char* sealed, size_t sealedSize,
                           unsigned char* out) const {
    // Sizes that no chunk can have, below one tag or above a full sealed chunk, are refused before
    // any decryption.
    if (index >> 56 != 0 || sealedSize < SealTagBytes || sealedSize > SealedChunkBytes) {
        return false;
    }
    unsigned char nonce[NonceBytes];
    ChunkNonce(FPrefix, index, last, nonce);
    unsigned long long size = 0;
    return crypto_aead_xchacha20poly1305_ietf_decrypt(out, &size, nullptr, sealed, sealedSize, Bytes(FHeader),
                                                      FHeader.size(), nonce, FKey.Bytes()) == 0;
}

// Checks only the magic and version, not the kind or chunk shift, so it reads the id from headers
// of any kind. A version 1 header gives an empty id.
std::string SealedHeaderKeyId(std::string_view header) {
    if (header.size() < SealHeaderBytes || std::memcmp(header.data(), Magic, sizeof Magic) != 0 ||
        static_cast<unsigned char>(header[4]) != FormatVersion) {
        return std::string();
    }
    return std::string(header.substr(KeyIdAt, SealingKeyIdBytes));
}

std::string SealBytes(const TStreamKey& key, std::string_view plain) {
    const uint64_t chunks = SealedChunkCount(plain.size());
    std::string sealed(SealedSize(plain.size()), '\0');
    sealed.replace(0, SealHeaderBytes, key.Header());
    for (uint64_t i = 0; i < chunks; ++i) {
        const size_t from = static_cast<size_t>(i * SealChunkBytes);
        // Every chunk but the last is exactly 64 KiB. For example, 65,537 bytes seal as chunk 0 of
        // 65,536 bytes and a last chunk 1 of 1 byte. An empty plain gives a single zero-length
        // chunk.
        const size_t size = std::min(SealChunkBytes, plain.size() - from);
        key.SealChunk(i, i + 1 == chunks, Bytes(plain) + from, size,
                      reinterpret_cast<unsigned char*>(sealed.data()) + SealedOffsetOfChunk(i));
    }
    return sealed;
}

TSealOpening OpenBytes(std::string_view sealed, TSealedKind kind, const TSecret& sealingKey,
                       const std::string& objectKey, std::string& plain) {
    plain.clear();
    TStreamKey key;
    // The header is unwrapped before the length is checked, so a wrong key or an earlier format is
    // reported even when the length is off.
    const TSealOpening opening = TStreamKey::Open(sealed, kind, sealingKey, objectKey, key);
    uint64_t plainSize = 0;
    if (opening != TSealOpening::soOpened) {
        return opening;
    }
    // The plain size comes from the stream's length alone. A length that no sealed stream can have
    // is damage.
    if (!PlainSizeOfSealed(sealed.size(), plainSize)) {
        return TSealOpening::soDamaged;
    }
    const uint64_t chunks = SealedChunkCount(plainSize);
    std::string out(plainSize, '\0');
    for (uint64_t i = 0; i < chunks; ++i) {
        const uint64_t at = SealedOffsetOfChunk(i);
        // Each chunk spans a full sealed chunk, or for the last one whatever remains, which
        // PlainSizeOfSealed has already shown holds at least a tag.
        const size_t size = static_cast<size_t>(std::min<uint64_t>(SealedChunkBytes, sealed.size() - at));
        if (!key.OpenChunk(i, i + 1 == chunks, Bytes(sealed) + at, size,
                           reinterpret_cast<unsigned char*>(out.data()) + i * SealChunkBytes)) {
            // The partly opened bytes are wiped, and plain stays cleared, so a stream that fails
            // gives back no plain text.
            WipeString(out);
            return TSealOpening::soDamaged;
        }
    }
    plain = std::move(out);
    return TSealOpening::soOpened;
}

} // namespace kestrow
