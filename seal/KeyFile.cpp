/*
 * Builds, parses, creates and opens the bucket's key file. Version 1 holds only the derivation and
 * the key check. Version 2 adds a nonce and the bucket key sealed with XChaCha20-Poly1305 under
 * the passphrase-derived key, with WrapBinding as associated data. NewKeyFile writes
 * CurrentVersion. OpenKeyFile derives the passphrase key and either takes it as the bucket key
 * (version 1) or unwraps with it (version 2), then accepts the result only when its check equals
 * KeyCheck.
 */
#include "seal/KeyFile.h"

#include "common/Base64.h"
#include "common/JsonText.h"

#include <rapidjson/document.h>
#include <sodium.h>

namespace kestrow {

namespace {

// ParseKeyFile accepts versions from EarliestVersion through CurrentVersion inclusive.
constexpr int EarliestVersion = 1;
constexpr int CurrentVersion = 2;
const char* const KdfName = "argon2id13";
constexpr size_t WrapNonceBytes = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
// The sealed output is the key followed by the 16-byte Poly1305 tag, and ParseKeyFile and
// OpenKeyFile demand exactly this length.
constexpr size_t WrappedKeyBytes = SealingKeyBytes + crypto_aead_xchacha20poly1305_ietf_ABYTES;

bool UnsignedMember(const rapidjson::Value& object, const char* name, uint64_t& value) {
    const auto it = object.FindMember(name);
    if (it == object.MemberEnd() || !it->value.IsUint64()) {
        return false;
    }
    value = it->value.GetUint64();
    return true;
}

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

void AddBase64(rapidjson::Document& document, const char* name, const std::string& bytes) {
    auto& a = document.GetAllocator();
    const std::string text = EncodeBase64(bytes);
    document.AddMember(rapidjson::StringRef(name),
                       rapidjson::Value(text.c_str(), static_cast<rapidjson::SizeType>(text.size()), a), a);
}

// Appends eight bytes, most significant first; 0x0102 becomes six zero bytes then 0x01 0x02, the
// same on any host byte order.
void PutBigEndian(std::string& out, uint64_t value) {
    for (int shift = 56; shift >= 0; shift -= 8) {
        out += static_cast<char>((value >> shift) & 0xFF);
    }
}

// What the wrapped key is bound to: the file's version, derivation and key
// check, so that none of them can be swapped under a wrap.
std::string WrapBinding(const TKeyFile& file) {
    // NewKeyFile and OpenKeyFile must build identical bytes here, so any change to this layout
    // stops every stored version 2 file from opening.
    std::string binding = "KSKF";
    // The version takes a single byte in the binding.
    binding += static_cast<char>(file.Version);
    binding += file.Derivation.Salt;
    PutBigEndian(binding, file.Derivation.OpsLimit);
    PutBigEndian(binding, file.Derivation.MemLimit);
    binding += file.KeyCheck;
    return binding;
}

// Views a string's bytes as the unsigned char pointers that libsodium takes.
const unsigned char* Bytes(const std::string& s) {
    return reinterpret_cast<const unsigned char*>(s.data());
}

} // namespace

std::string BuildKeyFile(const TKeyFile& file) {
    rapidjson::Document document(rapidjson::kObjectType);
    auto& a = document.GetAllocator();
    // The version is written as stored, so a version 1 file round-trips without wrap members.
    document.AddMember("Version", file.Version, a);
    document.AddMember("Kdf", rapidjson::StringRef(KdfName), a);
    document.AddMember("OpsLimit", rapidjson::Value(file.Derivation.OpsLimit), a);
    document.AddMember("MemLimit", rapidjson::Value(file.Derivation.MemLimit), a);
    AddBase64(document, "Salt", file.Derivation.Salt);
    AddBase64(document, "KeyCheck", file.KeyCheck);
    if (file.Version >= 2) {
        AddBase64(document, "WrapNonce", file.WrapNonce);
        AddBase64(document, "WrappedKey", file.WrappedKey);
    }
    return ToCompactAsciiJson(document);
}

bool ParseKeyFile(const std::string& text, TKeyFile& file) {
    rapidjson::Document document;
    document.Parse<rapidjson::kParseIterativeFlag>(text.data(), text.size());
    if (document.HasParseError() || !document.IsObject()) {
        return false;
    }
    uint64_t version = 0;
    const auto kdf = document.FindMember("Kdf");
    TKeyFile parsed;
    // Versions outside 1 to 2, another KDF name, bad lengths or unacceptable limits all reject the
    // text.
    if (!UnsignedMember(document, "Version", version) || version < EarliestVersion || version > CurrentVersion ||
        kdf == document.MemberEnd() || !kdf->value.IsString() ||
        std::string(kdf->value.GetString(), kdf->value.GetStringLength()) != KdfName ||
        !UnsignedMember(document, "OpsLimit", parsed.Derivation.OpsLimit) ||
        !UnsignedMember(document, "MemLimit", parsed.Derivation.MemLimit) ||
        !BytesMember(document, "Salt", SealingSaltBytes, parsed.Derivation.Salt) ||
        !BytesMember(document, "KeyCheck", SealingKeyBytes, parsed.KeyCheck) ||
        !IsAcceptableDerivation(parsed.Derivation)) {
        return false;
    }
    parsed.Version = static_cast<int>(version);
    // Only version 2 requires the nonce and the wrapped key; a version 1 file keeps them empty.
    if (parsed.Version >= 2 && (!BytesMember(document, "WrapNonce", WrapNonceBytes, parsed.WrapNonce) ||
                                !BytesMember(document, "WrappedKey", WrappedKeyBytes, parsed.WrappedKey))) {
        return false;
    }
    file = std::move(parsed);
    return true;
}

TKeyFile NewKeyFile(const TSecret& passphrase, const TSecret& bucketKey) {
    TKeyFile file;
    file.Version = CurrentVersion;
    file.Derivation = NewKeyDerivation();
    // The check is of the bucket key, not the passphrase key, so it stays the same across
    // passphrase changes.
    file.KeyCheck = KeyCheckOf(bucketKey);
    file.WrapNonce = RandomBytes(WrapNonceBytes);
    const TSecret passphraseKey = DeriveSealingKey(passphrase, file.Derivation);
    // The binding is built only after Version, Derivation and KeyCheck are set, because it covers
    // them.
    const std::string binding = WrapBinding(file);
    // The output buffer is sized beforehand for ciphertext plus tag.
    file.WrappedKey.assign(WrappedKeyBytes, '\0');
    unsigned long long size = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(reinterpret_cast<unsigned char*>(file.WrappedKey.data()), &size,
                                               bucketKey.Bytes(), bucketKey.size(), Bytes(binding), binding.size(),
                                               nullptr, Bytes(file.WrapNonce), passphraseKey.Bytes());
    return file;
}

bool OpenKeyFile(const TKeyFile& file, const TSecret& passphrase, TSecret& bucketKey) {
    // Cleared first so that every failing return leaves bucketKey empty.
    bucketKey.clear();
    TSecret derived = DeriveSealingKey(passphrase, file.Derivation);
    if (file.Version < 2) {
        if (!KeyMatches(file, derived)) {
            return false;
        }
        bucketKey = std::move(derived);
        return true;
    }
    const std::string binding = WrapBinding(file);
    TSecret opened = TSecret::OfSize(SealingKeyBytes);
    unsigned long long size = 0;
    // Fails on a wrapped key of the wrong length, on a failed decryption (another passphrase, or
    // any bound member altered), or on a check mismatch.
    if (file.WrappedKey.size() != WrappedKeyBytes ||
        crypto_aead_xchacha20poly1305_ietf_decrypt(opened.Bytes(), &size, nullptr, Bytes(file.WrappedKey),
                                                   file.WrappedKey.size(), Bytes(binding), binding.size(),
                                                   Bytes(file.WrapNonce), derived.Bytes()) != 0 ||
        !KeyMatches(file, opened)) {
        return false;
    }
    bucketKey = std::move(opened);
    return true;
}

bool KeyMatches(const TKeyFile& file, const TSecret& key) {
    // A key of the wrong size is refused before its check is computed.
    if (key.size() != SealingKeyBytes) {
        return false;
    }
    const std::string check = KeyCheckOf(key);
    return check.size() == file.KeyCheck.size() && sodium_memcmp(check.data(), file.KeyCheck.data(), check.size()) == 0;
}

std::string KeyFileId(const TKeyFile& file) {
    // NewKeyFile draws a fresh salt through NewKeyDerivation, so each file it writes gets its own
    // id.
    return HexOf(file.Derivation.Salt);
}

} // namespace kestrow
