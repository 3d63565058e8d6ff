#pragma once

#include "seal/SealingKey.h"

#include <string>

namespace kestrow {

// The bucket's one public object about sealing: how the shared passphrase
// becomes the sealing key (salt and limits) and the check value of that key.
// Written by the first computer that sets a passphrase; a computer that types
// another passphrase finds a check that differs, and is told at once.
inline constexpr const char* KeyCheckObjectKey = "sealing.json";

struct TKeyCheckObject {
    TKeyDerivation Derivation;
    std::string KeyCheck; // KeyCheckOf the sealing key
    bool operator==(const TKeyCheckObject&) const = default;
};

// Compact ASCII JSON: {"Version":1,"Kdf":"argon2id13","OpsLimit":...,
// "MemLimit":...,"Salt":"<base64>","KeyCheck":"<base64>"}.
std::string BuildKeyCheckObject(const TKeyCheckObject& object);

// False for a text that is not such an object, of another version or
// derivation, or with limits out of bounds (IsAcceptableDerivation).
[[nodiscard]] bool ParseKeyCheckObject(const std::string& text, TKeyCheckObject& object);

// The object of a new passphrase: a fresh salt, the key derived with it.
TKeyCheckObject NewKeyCheckObject(const std::string& passphrase, std::string& sealingKey);

// True when the key's check is the object's (compared in constant time).
bool KeyMatches(const TKeyCheckObject& object, const std::string& sealingKey);

} // namespace kestrow
