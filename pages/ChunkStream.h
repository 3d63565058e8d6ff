#pragma once

#include "common/Secret.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kestrow {

// The sealed form that the pages of the bucket share with this computer: what
// a browser's WebCrypto seals (a drop's upload) or opens (a sealed link), and
// what the C++ side opens or seals.
//
// The plain stream is the file's name (2 bytes big-endian: its length in
// bytes, then its UTF-8) followed by the file's bytes. It is cut into chunks
// of 65,520 bytes, the last one shorter (never empty), and each is sealed
// with AES-256-GCM under the stream's key into 65,536 bytes (the last one
// fewer): its 12-byte nonce is the chunk's index, 8 bytes big-endian, three
// zero bytes and a last-chunk flag (1 for the last chunk, else 0); no
// associated data. A chunk moved, dropped, added after the last, or a stream
// cut at a chunk's edge does not open. The sealed length alone gives the
// chunk count, so a reader knows which chunk is the last one.

inline constexpr size_t ChunkPlainBytes = 65520;
inline constexpr size_t ChunkTagBytes = 16;
inline constexpr size_t ChunkSealedBytes = ChunkPlainBytes + ChunkTagBytes;
inline constexpr size_t PageKeyBytes = 32;
// A name longer than this is refused on both sides.
inline constexpr size_t MaxStreamNameBytes = 1024;

// Thrown for a stream that does not open: another key, a chunk changed,
// moved or missing, a cut or an extension, a name that is not one.
class TStreamRefused : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The sealed length of a plain stream of that length, and back (nothing for a
// sealed length that no plain stream has).
uint64_t SealedStreamLength(uint64_t plainLength);
std::optional<uint64_t> PlainStreamLength(uint64_t sealedLength);

// A fresh random key of PageKeyBytes.
TSecret NewPageKey();

// HKDF-SHA256 of the key with that salt and label: the key of one file of a
// drop (from the drop's key and the file's salt), or a drop's key (from the
// bucket key and the drop's id).
TSecret DerivePageKey(const TSecret& key, std::string_view salt, std::string_view label);
inline constexpr const char* DropFileKeyLabel = "Kestrow drop file";
inline constexpr const char* DropKeyLabel = "Kestrow drop";

// The key as the link's fragment carries it: base64url without padding, and back.
std::string PageKeyText(const TSecret& key);
std::optional<TSecret> ParsePageKeyText(std::string_view text);

// One chunk sealed, and opened (nothing when it does not open).
std::string SealChunk(const TSecret& key, uint64_t index, bool last, std::string_view plain);
std::optional<std::string> OpenChunk(const TSecret& key, uint64_t index, bool last, std::string_view sealed);

// Seals a stream as its bytes come: the name first, then the file's bytes,
// each sealed chunk handed to the sink in order.
class TStreamSealer {
public:
    using TSink = std::function<void(std::string_view sealed)>;
    TStreamSealer(TSecret key, const std::string& name, TSink sink);
    void Add(std::string_view bytes);
    // Seals the last chunk; nothing may be added after.
    void Finish();

private:
    void SealFull(bool last);
    TSecret FKey;
    TSink FSink;
    std::string FPending;
    uint64_t FIndex = 0;
    bool FFinished = false;
};

// Opens a stream of a known sealed length as its bytes come, in order: the
// name once its bytes have come, then the file's bytes to the sink. Throws
// TStreamRefused at the first chunk that does not open.
class TStreamOpener {
public:
    using TSink = std::function<void(std::string_view plain)>;
    TStreamOpener(TSecret key, uint64_t sealedLength, TSink sink);
    void Add(std::string_view sealed);
    // Throws TStreamRefused unless every byte of the stream came.
    void Finish();
    // The name, once read (UTF-8, not checked further: the caller's rules apply).
    const std::optional<std::string>& Name() const { return FName; }
    uint64_t FileBytes() const { return FFileBytes; }

private:
    void OpenFull();
    void Take(std::string_view plain);
    TSecret FKey;
    uint64_t FChunks = 0;
    uint64_t FLastSealed = 0; // the last chunk's sealed length
    TSink FSink;
    std::string FPending;
    std::string FHeader;
    uint64_t FIndex = 0;
    std::optional<std::string> FName;
    uint64_t FFileBytes = 0;
};

} // namespace kestrow
