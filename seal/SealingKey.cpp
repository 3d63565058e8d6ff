/*
 * Turns a passphrase into a 32-byte sealing key with Argon2id, then uses libsodium's crypto_kdf to
 * draw two subkeys from that key under separate ids: a check value and a wrapping key. The
 * derivation limits come from a bucket, which is outside input, so DeriveSealingKey rejects them
 * through IsAcceptableDerivation before it spends any memory. Each function that calls into
 * libsodium first runs EnsureSodium. Hex conversion and random-byte helpers produce and read back
 * the bytes that the sealed format stores.
 */
#include "seal/SealingKey.h"

#include <sodium.h>
#include <stdexcept>

namespace kestrow {

namespace {

// The subkeys of a sealing key, drawn with BLAKE2b (crypto_kdf) under this
// context; the ids are part of the sealed format.
const char KdfContext[crypto_kdf_CONTEXTBYTES + 1] = "Kestrow1";
// Different ids give unrelated subkeys from the same key, so publishing the check subkey does not
// expose the wrapping subkey; changing either id changes every derived value.
constexpr uint64_t KeyCheckSubkey = 1;
constexpr uint64_t WrappingSubkey = 2;

// A bucket may ask for more than the moderate limits, never for a derivation
// that would hold a computer for minutes or take its memory.
constexpr uint64_t MaxOpsLimit = 16;
// 1 GiB, four times libsodium's moderate 256 MiB; for example OpsLimit 3 with MemLimit 2^30
// passes, while OpsLimit 17 or MemLimit 2^30 + 1 fails.
constexpr uint64_t MaxMemLimit = uint64_t(1) << 30;

void EnsureSodium() {
    // sodium_init returns 1 when already initialised, so calling this before every use costs
    // little; only a negative result is a failure.
    if (sodium_init() < 0) {
        throw std::runtime_error("The cryptography library cannot start");
    }
}

TSecret Subkey(const TSecret& sealingKey, uint64_t id) {
    EnsureSodium();
    // crypto_kdf_derive_from_key reads exactly 32 key bytes, so a shorter secret is refused here
    // rather than read past its end.
    if (sealingKey.size() != SealingKeyBytes) {
        throw std::runtime_error("A sealing key has 32 bytes");
    }
    TSecret subkey = TSecret::OfSize(32);
    crypto_kdf_derive_from_key(subkey.Bytes(), subkey.size(), id, KdfContext, sealingKey.Bytes());
    return subkey;
}

} // namespace

TKeyDerivation NewKeyDerivation() {
    TKeyDerivation derivation;
    derivation.Salt = RandomBytes(SealingSaltBytes);
    derivation.OpsLimit = crypto_pwhash_OPSLIMIT_MODERATE;
    derivation.MemLimit = crypto_pwhash_MEMLIMIT_MODERATE;
    return derivation;
}

bool IsAcceptableDerivation(const TKeyDerivation& derivation) {
    // The salt must be exactly 16 bytes, and both limits must lie in a closed range: at least
    // libsodium's moderate values, and at most 16 passes and 1 GiB.
    return derivation.Salt.size() == SealingSaltBytes && derivation.OpsLimit >= crypto_pwhash_OPSLIMIT_MODERATE &&
           derivation.OpsLimit <= MaxOpsLimit && derivation.MemLimit >= crypto_pwhash_MEMLIMIT_MODERATE &&
           derivation.MemLimit <= MaxMemLimit;
}

TSecret DeriveSealingKey(const TSecret& passphrase, const TKeyDerivation& derivation) {
    EnsureSodium();
    if (!IsAcceptableDerivation(derivation)) {
        throw std::runtime_error("The key derivation's limits are out of bounds");
    }
    TSecret key = TSecret::OfSize(SealingKeyBytes);
    // An empty passphrase is passed as a literal's pointer instead of the secret's own data(),
    // with length 0.
    if (crypto_pwhash(key.Bytes(), key.size(), passphrase.empty() ? "" : passphrase.data(), passphrase.size(),
                      reinterpret_cast<const unsigned char*>(derivation.Salt.data()), derivation.OpsLimit,
                      static_cast<size_t>(derivation.MemLimit), crypto_pwhash_ALG_ARGON2ID13) != 0) {
        // With limits already bounded, a non-zero result here is treated as an allocation failure.
        throw std::runtime_error("Not enough memory to derive the sealing key");
    }
    return key;
}

std::string KeyCheckOf(const TSecret& sealingKey) {
    // Public by design: a one-way subkey, kept in the bucket.
    return std::string(Subkey(sealingKey, KeyCheckSubkey).View());
}

std::string KeyIdOf(const TSecret& sealingKey) {
    // The id is the first 8 of the check's 32 bytes, so the same key always gives the same id.
    return KeyCheckOf(sealingKey).substr(0, SealingKeyIdBytes);
}

TSecret WrappingKeyOf(const TSecret& sealingKey) {
    return Subkey(sealingKey, WrappingSubkey);
}

std::string HexOf(const std::string& bytes) {
    static const char* const digits = "0123456789abcdef";
    std::string hex;
    hex.reserve(bytes.size() * 2);
    for (unsigned char byte : bytes) {
        // High nibble first: byte 0xA7 gives "a7".
        hex += digits[byte >> 4];
        hex += digits[byte & 15];
    }
    return hex;
}

bool BytesOfHex(const std::string& hex, std::string& bytes) {
    const auto value = [](char c) {
        return c >= '0' && c <= '9'
                   ? c - '0'
                   : (c >= 'a' && c <= 'f' ? c - 'a' + 10 : (c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1));
    };
    // Odd lengths are refused; an empty string gives true and empty bytes.
    if (hex.size() % 2 != 0) {
        return false;
    }
    std::string out;
    for (size_t i = 0; i < hex.size(); i += 2) {
        const int high = value(hex[i]);
        const int low = value(hex[i + 1]);
        if (high < 0 || low < 0) {
            return false;
        }
        out += static_cast<char>((high << 4) | low);
    }
    // `bytes` is written only on success, so on false the caller's value is left unchanged, for
    // example after "4g" fails on the 'g'.
    bytes = std::move(out);
    return true;
}

std::string RandomBytes(size_t count) {
    EnsureSodium();
    // A count of 0 gives an empty string.
    std::string bytes(count, '\0');
    randombytes_buf(bytes.data(), bytes.size());
    return bytes;
}

TSecret RandomSecret(size_t count) {
    EnsureSodium();
    TSecret bytes = TSecret::OfSize(count);
    randombytes_buf(bytes.data(), bytes.size());
    return bytes;
}

} // namespace kestrow
