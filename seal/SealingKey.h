#pragma once

#include "common/Secret.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace kestrow {

// The key that seals bundles (the bucket key) is random, and kept in the
// bucket's key file wrapped under a key derived from the passphrase that both
// computers share, with Argon2id and a salt kept beside it: it is derived once
// per computer, and the bucket key never travels in the clear. (Buckets set up
// by earlier versions use the derived key itself as the bucket key.)
inline constexpr size_t SealingKeyBytes = 32;
inline constexpr size_t SealingSaltBytes = 16;
// The public id of a sealing key, carried in every sealed header: a receiver
// tells "another passphrase" from "damaged" by it.
inline constexpr size_t SealingKeyIdBytes = 8;

// How a key is derived: Argon2id with these limits over the passphrase and
// the salt.
struct TKeyDerivation {
    std::string Salt; // SealingSaltBytes random bytes
    uint64_t OpsLimit = 0;
    uint64_t MemLimit = 0; // bytes
    bool operator==(const TKeyDerivation&) const = default;
};

// A fresh salt with libsodium's moderate limits (3 passes over 256 MiB).
TKeyDerivation NewKeyDerivation();

// Limits at least the moderate ones and at most what a computer can be asked
// to spend (a bucket is outside input), and a salt of the right size.
bool IsAcceptableDerivation(const TKeyDerivation& derivation);

// The key of the passphrase. Throws std::runtime_error when the derivation is
// not acceptable or its memory cannot be had.
TSecret DeriveSealingKey(const TSecret& passphrase, const TKeyDerivation& derivation);

// The key's check value (public: kept in the bucket's key file), and its id
// (the first bytes of the check).
std::string KeyCheckOf(const TSecret& sealingKey);
std::string KeyIdOf(const TSecret& sealingKey);

// The key that wraps every bundle's own key.
TSecret WrappingKeyOf(const TSecret& sealingKey);

// Lower-case hex of bytes, and back (false for anything else).
std::string HexOf(const std::string& bytes);
bool BytesOfHex(const std::string& hex, std::string& bytes);

// Random bytes from the system's generator; a random secret.
std::string RandomBytes(size_t count);
TSecret RandomSecret(size_t count);

} // namespace kestrow
