#pragma once

#include "seal/SealingKey.h"

#include <string>

namespace kestrow {

// The bucket's one public object about sealing, its key file: the bucket key
// (random, the key every bundle is sealed under) wrapped under the key of the
// shared passphrase, with the salt and limits that derive that key, and the
// bucket key's check value. A computer that types the passphrase unwraps the
// bucket key; another passphrase does not unwrap it, and is told at once. A
// change of passphrase wraps the same bucket key anew (a fresh salt), so that
// the bundles that wait and the keys the computers keep stay good.
//
// Version 1, which earlier versions wrote, has no wrapped key: the key
// derived from the passphrase is the bucket key. It is read as it is; the
// first change of passphrase writes a version 2 file that wraps that same key.
inline constexpr const char* KeyFileObjectKey = "sealing.json";

struct TKeyFile {
    int Version = 2;
    TKeyDerivation Derivation;
    std::string KeyCheck;   // KeyCheckOf the bucket key
    std::string WrapNonce;  // version 2: 24 random bytes
    std::string WrappedKey; // version 2: the bucket key sealed under the passphrase's key, and its tag
    bool operator==(const TKeyFile&) const = default;
};

// Compact ASCII JSON, the members in this order: {"Version":2,
// "Kdf":"argon2id13","OpsLimit":...,"MemLimit":...,"Salt":"<base64>",
// "KeyCheck":"<base64>","WrapNonce":"<base64>","WrappedKey":"<base64>"};
// version 1 stops after "KeyCheck".
std::string BuildKeyFile(const TKeyFile& file);

// False for a text that is not such an object, of another version or
// derivation, or with limits out of bounds (IsAcceptableDerivation).
[[nodiscard]] bool ParseKeyFile(const std::string& text, TKeyFile& file);

// A key file of the passphrase for the bucket key: a fresh salt, the
// moderate limits, the key wrapped. Takes the key derivation's time.
TKeyFile NewKeyFile(const TSecret& passphrase, const TSecret& bucketKey);

// The bucket key that the passphrase opens (version 2: unwrapped; version 1:
// derived), checked against the file's key check. False for another
// passphrase. Takes the key derivation's time.
[[nodiscard]] bool OpenKeyFile(const TKeyFile& file, const TSecret& passphrase, TSecret& bucketKey);

// True when the key's check is the file's (compared in constant time).
bool KeyMatches(const TKeyFile& file, const TSecret& key);

// What tells one key file from any other written for the bucket: every file
// is written with a salt of its own. Lower-case hex.
std::string KeyFileId(const TKeyFile& file);

} // namespace kestrow
