/*
 * Implements the sealed page stream on OpenSSL's EVP calls: key making, derivation and link text,
 * one-chunk AES-256-GCM sealing and opening, and the two streaming classes built on them.
 * TStreamSealer puts the name header in front, buffers input and hands each sealed chunk to its
 * sink, holding the final chunk back until Finish so it can carry the last flag. TStreamOpener
 * takes the chunk count and the last chunk's size from the sealed length, opens each chunk once
 * all of its bytes are buffered, strips the header and forwards only the file's bytes. Both need
 * Finish.
 */
#include "pages/ChunkStream.h"

#include "common/Base64.h"

#include <algorithm>
#include <array>
#include <memory>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

namespace kestrow {

namespace {

using TCipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// Bytes 0–7 hold the index big-endian, 8–10 stay zero and byte 11 holds the flag: index 258 gives
// nonce[6] = 1 and nonce[7] = 2. Since the flag is part of the nonce, a last chunk opened as a
// middle one, or the reverse, fails its tag.
std::array<unsigned char, 12> ChunkNonce(uint64_t index, bool last) {
    std::array<unsigned char, 12> nonce{};
    for (int i = 0; i < 8; ++i) {
        nonce[7 - i] = static_cast<unsigned char>(index >> (8 * i));
    }
    nonce[11] = last ? 1 : 0;
    return nonce;
}

TCipherContext NewContext() {
    TCipherContext context(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    if (!context) {
        throw std::runtime_error("No memory for a cipher");
    }
    return context;
}

void CheckKey(const TSecret& key) {
    if (key.size() != PageKeyBytes) {
        throw std::invalid_argument("A page key has 32 bytes");
    }
}

// An empty plain stream still takes one chunk; 65,521 bytes take two.
uint64_t ChunkCount(uint64_t plainLength) {
    return std::max<uint64_t>(1, (plainLength + ChunkPlainBytes - 1) / ChunkPlainBytes);
}

} // namespace

// Each chunk adds its 16-byte tag: 65,521 plain bytes give 65,521 + 2 × 16 = 65,553.
uint64_t SealedStreamLength(uint64_t plainLength) {
    return plainLength + ChunkTagBytes * ChunkCount(plainLength);
}

// Inverts SealedStreamLength by the same chunking: 65,553 gives 2 chunks, a last chunk of 17
// sealed bytes, and 65,553 − 32 = 65,521. A length of 0 (no chunk) or 65,552 (a last chunk that is
// a bare tag) gives nothing.
std::optional<uint64_t> PlainStreamLength(uint64_t sealedLength) {
    const uint64_t chunks = (sealedLength + ChunkSealedBytes - 1) / ChunkSealedBytes;
    if (chunks == 0) {
        return std::nullopt;
    }
    const uint64_t last = sealedLength - (chunks - 1) * ChunkSealedBytes;
    if (last <= ChunkTagBytes) {
        return std::nullopt; // a last chunk holds one byte at least
    }
    return sealedLength - chunks * ChunkTagBytes;
}

TSecret NewPageKey() {
    TSecret key = TSecret::OfSize(PageKeyBytes);
    if (RAND_bytes(key.Bytes(), static_cast<int>(key.size())) != 1) {
        throw std::runtime_error("No random bytes for a key");
    }
    return key;
}

// HKDF with SHA-256, the key as input material and the label as info, asking for PageKeyBytes; any
// failing step, or output of another length, throws rather than returning a partial key.
TSecret DerivePageKey(const TSecret& key, std::string_view salt, std::string_view label) {
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> context(EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr),
                                                                        &EVP_PKEY_CTX_free);
    TSecret derived = TSecret::OfSize(PageKeyBytes);
    size_t length = derived.size();
    if (!context || EVP_PKEY_derive_init(context.get()) <= 0 ||
        EVP_PKEY_CTX_set_hkdf_md(context.get(), EVP_sha256()) <= 0 ||
        EVP_PKEY_CTX_set1_hkdf_salt(context.get(), reinterpret_cast<const unsigned char*>(salt.data()),
                                    static_cast<int>(salt.size())) <= 0 ||
        EVP_PKEY_CTX_set1_hkdf_key(context.get(), key.Bytes(), static_cast<int>(key.size())) <= 0 ||
        EVP_PKEY_CTX_add1_hkdf_info(context.get(), reinterpret_cast<const unsigned char*>(label.data()),
                                    static_cast<int>(label.size())) <= 0 ||
        EVP_PKEY_derive(context.get(), derived.Bytes(), &length) <= 0 || length != PageKeyBytes) {
        throw std::runtime_error("A key could not be derived");
    }
    return derived;
}

// Moves standard base64 to the URL alphabet and drops the padding: 32 bytes encode to 44
// characters, one of them '=', so 43 remain.
std::string PageKeyText(const TSecret& key) {
    std::string text = EncodeBase64(key.View());
    for (char& c : text) {
        c = c == '+' ? '-' : c == '/' ? '_' : c;
    }
    while (!text.empty() && text.back() == '=') {
        text.pop_back();
    }
    return text;
}

// Refuses the standard alphabet's characters, maps the URL alphabet back and keeps only a 32-byte
// result whose re-encoding is exactly the input, so each key has one accepted text. The decoded
// bytes are wiped on every path that has them.
std::optional<TSecret> ParsePageKeyText(std::string_view text) {
    std::string standard(text);
    for (char& c : standard) {
        if (c == '+' || c == '/' || c == '=') {
            return std::nullopt; // the other alphabet: not a key of ours
        }
        c = c == '-' ? '+' : c == '_' ? '/' : c;
    }
    std::optional<std::string> bytes = DecodeBase64(standard);
    if (!bytes || bytes->size() != PageKeyBytes || PageKeyText(TSecret(*bytes)) != text) {
        if (bytes) {
            WipeString(*bytes);
        }
        return std::nullopt;
    }
    TSecret key(*bytes);
    WipeString(*bytes);
    return key;
}

// Returns the ciphertext followed by the 16-byte tag, plain.size() + 16 bytes in all; unlike
// OpenChunk, a failing step throws.
std::string SealChunk(const TSecret& key, uint64_t index, bool last, std::string_view plain) {
    CheckKey(key);
    const auto nonce = ChunkNonce(index, last);
    TCipherContext context = NewContext();
    std::string sealed(plain.size() + ChunkTagBytes, '\0');
    int written = 0;
    int tail = 0;
    auto* out = reinterpret_cast<unsigned char*>(sealed.data());
    if (EVP_EncryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, key.Bytes(), nonce.data()) != 1 ||
        EVP_EncryptUpdate(context.get(), out, &written, reinterpret_cast<const unsigned char*>(plain.data()),
                          static_cast<int>(plain.size())) != 1 ||
        EVP_EncryptFinal_ex(context.get(), out + written, &tail) != 1 ||
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, ChunkTagBytes, out + plain.size()) != 1) {
        throw std::runtime_error("A chunk could not be sealed");
    }
    return sealed;
}

// The last 16 bytes are the tag, set before DecryptFinal checks it; a wrong key, index or last
// flag, or any changed byte, fails there and gives nothing rather than a throw.
std::optional<std::string> OpenChunk(const TSecret& key, uint64_t index, bool last, std::string_view sealed) {
    CheckKey(key);
    if (sealed.size() < ChunkTagBytes) {
        return std::nullopt;
    }
    const auto nonce = ChunkNonce(index, last);
    TCipherContext context = NewContext();
    const size_t plainSize = sealed.size() - ChunkTagBytes;
    std::string plain(plainSize, '\0');
    std::array<unsigned char, ChunkTagBytes> tag{};
    std::copy_n(sealed.data() + plainSize, ChunkTagBytes, tag.begin());
    int written = 0;
    int tail = 0;
    auto* out = reinterpret_cast<unsigned char*>(plain.data());
    if (EVP_DecryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, key.Bytes(), nonce.data()) != 1 ||
        EVP_DecryptUpdate(context.get(), out, &written, reinterpret_cast<const unsigned char*>(sealed.data()),
                          static_cast<int>(plainSize)) != 1 ||
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, ChunkTagBytes, tag.data()) != 1 ||
        EVP_DecryptFinal_ex(context.get(), out + written, &tail) != 1) {
        return std::nullopt;
    }
    return plain;
}

// The header is the name's length in two big-endian bytes, then the name: "a.txt" gives 0x00 0x05
// and five bytes. The size limit also keeps the length within those two bytes.
TStreamSealer::TStreamSealer(TSecret key, const std::string& name, TSink sink)
    : FKey(std::move(key)), FSink(std::move(sink)) {
    CheckKey(FKey);
    if (name.size() > MaxStreamNameBytes) {
        throw std::invalid_argument("A name too long for a sealed page stream");
    }
    FPending.push_back(static_cast<char>(name.size() >> 8));
    FPending.push_back(static_cast<char>(name.size() & 0xff));
    FPending += name;
}

// Seals at most one chunk's worth from the front of the buffer under the next index, then drops
// those bytes.
void TStreamSealer::SealFull(bool last) {
    const size_t size = std::min(FPending.size(), ChunkPlainBytes);
    FSink(SealChunk(FKey, FIndex++, last, std::string_view(FPending).substr(0, size)));
    FPending.erase(0, size);
}

// Each full chunk goes to the sink only once a byte after it has come, so a plain length that is
// an exact multiple of 65,520 ends with a full last chunk, never an empty one.
void TStreamSealer::Add(std::string_view bytes) {
    if (FFinished) {
        throw std::logic_error("Bytes added to a finished stream");
    }
    FPending.append(bytes);
    // The last chunk is sealed at Finish: keep one full chunk back until then.
    while (FPending.size() > ChunkPlainBytes) {
        SealFull(false);
    }
}

// A second call returns at once, so the last chunk is sealed only once; the sealed total then
// equals SealedStreamLength of 2 + name + file bytes.
void TStreamSealer::Finish() {
    if (FFinished) {
        return;
    }
    FFinished = true;
    SealFull(true); // never empty: the name's length at least
}

// Refuses an impossible length before any byte comes, then splits it as PlainStreamLength does:
// 65,553 gives FChunks 2 and FLastSealed 17.
TStreamOpener::TStreamOpener(TSecret key, uint64_t sealedLength, TSink sink)
    : FKey(std::move(key)), FSink(std::move(sink)) {
    CheckKey(FKey);
    if (!PlainStreamLength(sealedLength)) {
        throw TStreamRefused("Not the length of a sealed stream");
    }
    FChunks = (sealedLength + ChunkSealedBytes - 1) / ChunkSealedBytes;
    FLastSealed = sealedLength - (FChunks - 1) * ChunkSealedBytes;
}

void TStreamOpener::Take(std::string_view plain) {
    // The name's length, then the name, may span chunks.
    while (!FName && !plain.empty()) {
        // Two bytes are wanted until both have come, then 2 plus the length they give; the header
        // never takes more, so the rest of plain is left for the file.
        const size_t wanted =
            FHeader.size() < 2
                ? 2
                : 2 + ((static_cast<unsigned char>(FHeader[0]) << 8) | static_cast<unsigned char>(FHeader[1]));
        const size_t take = std::min(plain.size(), wanted - FHeader.size());
        FHeader.append(plain.substr(0, take));
        plain.remove_prefix(take);
        // The length bytes have just completed: an over-long length is refused here, and a zero
        // length names the file at once, since no name byte follows.
        if (FHeader.size() == 2 && wanted == 2) {
            const size_t length =
                (static_cast<unsigned char>(FHeader[0]) << 8) | static_cast<unsigned char>(FHeader[1]);
            if (length > MaxStreamNameBytes) {
                throw TStreamRefused("The sealed stream names no file");
            }
            if (length == 0) {
                FName = std::string();
            }
        } else if (FHeader.size() == wanted) {
            FName = FHeader.substr(2);
        }
    }
    if (!plain.empty()) {
        FFileBytes += plain.size();
        FSink(plain);
    }
}

// Only chunk FChunks − 1 is opened with the last flag and its shorter size; its bytes leave the
// buffer and the index advances before its plain text is taken.
void TStreamOpener::OpenFull() {
    const bool last = FIndex + 1 == FChunks;
    const size_t size = last ? FLastSealed : ChunkSealedBytes;
    const std::optional<std::string> plain = OpenChunk(FKey, FIndex, last, std::string_view(FPending).substr(0, size));
    if (!plain) {
        throw TStreamRefused("A chunk of the sealed stream does not open");
    }
    FPending.erase(0, size);
    ++FIndex;
    Take(*plain);
}

// Opens every chunk whose sealed bytes have all come, whatever the sizes of the pieces given.
void TStreamOpener::Add(std::string_view sealed) {
    FPending.append(sealed);
    while (FIndex < FChunks &&
           FPending.size() >= (FIndex + 1 == FChunks ? FLastSealed : static_cast<uint64_t>(ChunkSealedBytes))) {
        OpenFull();
    }
    if (FIndex == FChunks && !FPending.empty()) {
        throw TStreamRefused("Bytes after the end of the sealed stream");
    }
}

// FName is still unset when the plain bytes end inside the name's header.
void TStreamOpener::Finish() {
    if (FIndex != FChunks || !FPending.empty() || !FName) {
        throw TStreamRefused("The sealed stream is cut short");
    }
}

} // namespace kestrow
