#include "storage/SecureStorage.h"

#include "common/Base64.h"
#include "common/JsonText.h"
#include "common/Secret.h"

#include <memory>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <optional>
#include <stdexcept>
#include <vector>

#ifndef KESTROW_SECRET_PASSPHRASE
#error "KESTROW_SECRET_PASSPHRASE must be set by the build"
#endif

namespace kestrow {

// Stored bytes: 16 bytes of random salt, then the AES-256-CBC ciphertext
// (PKCS#7 padded). Key and IV come from PBKDF2-HMAC-SHA256 of the pass
// phrase with that salt, so every call draws a fresh key and IV.
namespace {

constexpr int kSaltSize = 16;
constexpr int kKeySize = 32;
constexpr int kIvSize = 16;
constexpr int kIterations = 10000;

struct TCipherDeleter {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

bool DeriveKeyAndIv(const unsigned char* salt, unsigned char* keyAndIv) {
    static const std::string passPhrase = KESTROW_SECRET_PASSPHRASE;
    return PKCS5_PBKDF2_HMAC(passPhrase.data(), static_cast<int>(passPhrase.size()), salt, kSaltSize, kIterations,
                             EVP_sha256(), kKeySize + kIvSize, keyAndIv) == 1;
}

// The stored form as written, whatever a hand edit added to it: characters
// outside the Base64 alphabet are dropped and the text ends at the padding.
std::string StoredBase64(const std::string& stored) {
    std::string kept;
    for (char c : stored) {
        if (c == '=') {
            break;
        }
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/') {
            kept += c;
        }
    }
    return kept;
}

} // namespace

std::string ObfuscateSecret(std::string_view secret) {
    if (secret.empty()) {
        return std::string();
    }
    std::vector<unsigned char> stored(kSaltSize);
    unsigned char keyAndIv[kKeySize + kIvSize];
    if (RAND_bytes(stored.data(), kSaltSize) != 1 || !DeriveKeyAndIv(stored.data(), keyAndIv)) {
        throw std::runtime_error("Cannot derive the key that protects the secret");
    }
    std::unique_ptr<EVP_CIPHER_CTX, TCipherDeleter> ctx(EVP_CIPHER_CTX_new());
    stored.resize(kSaltSize + secret.size() + 16);
    int len1 = 0;
    int len2 = 0;
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, keyAndIv, keyAndIv + kKeySize) != 1 ||
        EVP_EncryptUpdate(ctx.get(), stored.data() + kSaltSize, &len1,
                          reinterpret_cast<const unsigned char*>(secret.data()),
                          static_cast<int>(secret.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), stored.data() + kSaltSize + len1, &len2) != 1) {
        throw std::runtime_error("Cannot encrypt the secret");
    }
    stored.resize(static_cast<size_t>(kSaltSize + len1 + len2));
    return EncodeBase64(std::string_view(reinterpret_cast<const char*>(stored.data()), stored.size()));
}

TSecret RevealSecret(const std::string& stored) noexcept {
    try {
        if (stored.empty()) {
            return TSecret();
        }
        const std::optional<std::string> decoded = DecodeBase64(StoredBase64(stored));
        if (!decoded) {
            return TSecret();
        }
        const std::vector<unsigned char> bytes(decoded->begin(), decoded->end());
        if (bytes.size() < static_cast<size_t>(kSaltSize + 16) || (bytes.size() - kSaltSize) % 16 != 0) {
            return TSecret();
        }
        unsigned char keyAndIv[kKeySize + kIvSize];
        if (!DeriveKeyAndIv(bytes.data(), keyAndIv)) {
            return TSecret();
        }
        std::unique_ptr<EVP_CIPHER_CTX, TCipherDeleter> ctx(EVP_CIPHER_CTX_new());
        // Deciphered straight into guarded memory.
        TSecret plain = TSecret::OfSize(bytes.size());
        int len1 = 0;
        int len2 = 0;
        if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, keyAndIv, keyAndIv + kKeySize) != 1 ||
            EVP_DecryptUpdate(ctx.get(), plain.Bytes(), &len1, bytes.data() + kSaltSize,
                              static_cast<int>(bytes.size() - kSaltSize)) != 1 ||
            EVP_DecryptFinal_ex(ctx.get(), plain.Bytes() + len1, &len2) != 1) {
            return TSecret();
        }
        TSecret secret(plain.View().substr(0, static_cast<size_t>(len1 + len2)));
        return IsValidUtf8(secret.View()) ? secret : TSecret();
    } catch (...) {
        return TSecret();
    }
}

} // namespace kestrow
