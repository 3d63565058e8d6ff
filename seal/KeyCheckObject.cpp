/*
 * Turns the bucket's sealing check object to and from compact JSON, and creates or verifies it for
 * a sealing key. BuildKeyCheckObject writes the version, KDF name, limits, and base64 salt and
 * check. ParseKeyCheckObject accepts only that version and KDF name, a salt and check of exact
 * length, and limits that IsAcceptableDerivation allows. It fills the caller's object only when
 * every check passes. NewKeyCheckObject derives the key under a fresh derivation and hands it back
 * with the object, and KeyMatches recomputes the check to compare it.
 */
#include "seal/KeyCheckObject.h"

#include "common/Base64.h"
#include "common/JsonText.h"

#include <rapidjson/document.h>
#include <sodium.h>

namespace kestrow {

namespace {

constexpr int FormatVersion = 1;
const char* const KdfName = "argon2id13";

// Fails when the member is absent or not an unsigned 64-bit integer, so a negative or fractional
// number is refused rather than converted.
bool UnsignedMember(const rapidjson::Value& object, const char* name, uint64_t& value) {
    const auto it = object.FindMember(name);
    if (it == object.MemberEnd() || !it->value.IsUint64()) {
        return false;
    }
    value = it->value.GetUint64();
    return true;
}

// Requires a base64 string that decodes to exactly size bytes; a salt one byte short is refused,
// not padded, so later code can rely on fixed lengths.
bool BytesMember(const rapidjson::Value& object, const char* name, size_t size, std::string& bytes) {
    const auto it = object.FindMember(name);
    if (it == object.MemberEnd() || !it->value.IsString()) {
        return false;
    }
    const std::optional<std::string> decoded =
        DecodeBase64(std::string_view(it->value.GetString(), it->value.GetStringLength()));
    if (!decoded || decoded->size() != size) {
        return false;
    }
    bytes = *decoded;
    return true;
}

} // namespace

std::string BuildKeyCheckObject(const TKeyCheckObject& object) {
    rapidjson::Document document(rapidjson::kObjectType);
    auto& a = document.GetAllocator();
    const std::string salt = EncodeBase64(object.Derivation.Salt);
    const std::string check = EncodeBase64(object.KeyCheck);
    document.AddMember("Version", FormatVersion, a);
    document.AddMember("Kdf", rapidjson::StringRef(KdfName), a);
    document.AddMember("OpsLimit", rapidjson::Value(object.Derivation.OpsLimit), a);
    document.AddMember("MemLimit", rapidjson::Value(object.Derivation.MemLimit), a);
    document.AddMember("Salt", rapidjson::Value(salt.c_str(), static_cast<rapidjson::SizeType>(salt.size()), a), a);
    document.AddMember("KeyCheck", rapidjson::Value(check.c_str(), static_cast<rapidjson::SizeType>(check.size()), a),
                       a);
    return ToCompactAsciiJson(document);
}

bool ParseKeyCheckObject(const std::string& text, TKeyCheckObject& object) {
    rapidjson::Document document;
    // Iterative parsing keeps deeply nested input from recursing on the call stack.
    document.Parse<rapidjson::kParseIterativeFlag>(text.data(), text.size());
    if (document.HasParseError() || !document.IsObject()) {
        return false;
    }
    uint64_t version = 0;
    const auto kdf = document.FindMember("Kdf");
    // Members are read into this local object so that a failure partway leaves the caller's object
    // untouched.
    TKeyCheckObject parsed;
    // The checks short-circuit in order, so a text of another version is refused before any of its
    // other members are read.
    if (!UnsignedMember(document, "Version", version) || version != FormatVersion || kdf == document.MemberEnd() ||
        !kdf->value.IsString() || std::string(kdf->value.GetString(), kdf->value.GetStringLength()) != KdfName ||
        !UnsignedMember(document, "OpsLimit", parsed.Derivation.OpsLimit) ||
        !UnsignedMember(document, "MemLimit", parsed.Derivation.MemLimit) ||
        !BytesMember(document, "Salt", SealingSaltBytes, parsed.Derivation.Salt) ||
        !BytesMember(document, "KeyCheck", SealingKeyBytes, parsed.KeyCheck) ||
        !IsAcceptableDerivation(parsed.Derivation)) {
        return false;
    }
    object = std::move(parsed);
    return true;
}

// The derived key is returned through sealingKey so the caller does not pay for a second
// derivation.
TKeyCheckObject NewKeyCheckObject(const std::string& passphrase, std::string& sealingKey) {
    TKeyCheckObject object;
    object.Derivation = NewKeyDerivation();
    sealingKey = DeriveSealingKey(passphrase, object.Derivation);
    object.KeyCheck = KeyCheckOf(sealingKey);
    return object;
}

bool KeyMatches(const TKeyCheckObject& object, const std::string& sealingKey) {
    const std::string check = KeyCheckOf(sealingKey);
    // Lengths are compared first because sodium_memcmp compares a fixed count of bytes; a check of
    // another length fails without being read.
    return check.size() == object.KeyCheck.size() &&
           sodium_memcmp(check.data(), object.KeyCheck.data(), check.size()) == 0;
}

} // namespace kestrow
