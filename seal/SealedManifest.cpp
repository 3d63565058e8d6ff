/*
 * Turns a manifest's JSON and its companion fields into the stored text {"Sealed":"<base64>"}, and
 * back again. SealManifest writes fixed-width big-endian numbers and length-prefixed names, pads
 * them to the size class, seals the result as a manifest stream bound to the object key, and
 * base64-encodes it. OpenSealedManifest first demands the exact canonical text, then opens the
 * stream and parses the same layout in the same order. IsSealedManifest only looks for a JSON
 * object with a Sealed member, which lets callers tell sealed manifests from clear ones without
 * any key.
 */
#include "seal/SealedManifest.h"

#include "common/Base64.h"
#include "seal/SizeClasses.h"

#include <optional>
#include <rapidjson/document.h>
#include <stdexcept>

namespace kestrow {

namespace {

const char* const StoredPrefix = "{\"Sealed\":\"";
const char* const StoredSuffix = "\"}";
// These are the field widths in the plain layout. Names are capped at 255 bytes because each
// name's length is stored in one byte.
constexpr size_t SequenceBytes = 8;
constexpr size_t ArchiveSizeBytes = 8;
constexpr size_t JsonLengthBytes = 4;
constexpr size_t MaxKeyNameBytes = 255;

// Appends the low `bytes` bytes of value, most significant first. For example, 258 written in 4
// bytes appends 00 00 01 02.
void PutBigEndian(std::string& out, uint64_t value, size_t bytes) {
    for (size_t i = bytes; i-- > 0;) {
        out += static_cast<char>((value >> (8 * i)) & 0xFF);
    }
}

// Reads `count` bytes from `at` as a big-endian number. Each caller checks beforehand that at +
// count lies within the string.
uint64_t BigEndianAt(const std::string& bytes, size_t at, size_t count) {
    uint64_t value = 0;
    for (size_t i = 0; i < count; ++i) {
        value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
    }
    return value;
}

// Key names may hold only ASCII letters, digits, dash and underscore. An opened name containing
// any other byte is treated as damage.
bool IsKeyNameByte(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// The sealed stream of a stored manifest of the one accepted form: the
// prefix, standard base64 that encodes its bytes back to itself, the suffix.
// Anything else (spaces, members, escapes, line breaks) is not accepted, so
// that one sealed manifest has one stored text.
std::optional<std::string> CanonicalStreamOf(const std::string& stored) {
    const std::string prefix = StoredPrefix;
    const std::string suffix = StoredSuffix;
    if (stored.size() < prefix.size() + suffix.size() || stored.compare(0, prefix.size(), prefix) != 0 ||
        stored.compare(stored.size() - suffix.size(), suffix.size(), suffix) != 0) {
        return std::nullopt;
    }
    const std::string_view text =
        std::string_view(stored).substr(prefix.size(), stored.size() - prefix.size() - suffix.size());
    std::optional<std::string> bytes = DecodeBase64(text);
    // The decoded bytes must re-encode to exactly the same text. Any other spelling of the same
    // bytes is therefore rejected, so each sealed manifest has a single stored form.
    if (!bytes || EncodeBase64(*bytes) != text) {
        return std::nullopt;
    }
    return bytes;
}

} // namespace

bool IsSealedManifest(const std::string& stored) {
    rapidjson::Document document;
    // The iterative parser keeps nesting off the call stack. A parse error, a non-object or a
    // missing Sealed member all count as a manifest in the clear.
    document.Parse<rapidjson::kParseIterativeFlag>(stored.data(), stored.size());
    return !document.HasParseError() && document.IsObject() && document.HasMember("Sealed");
}

std::string SealManifest(const std::string& json, const TSealedManifestFields& fields, const TSecret& sealingKey,
                         const std::string& manifestObjectKey) {
    // The header and id must have their exact widths. The sender name must be 1 to 255 bytes,
    // because its length goes into one byte; the target name may be empty.
    if (fields.ArchiveHeader.size() != SealHeaderBytes || fields.BundleId.size() != SealedBundleIdBytes ||
        fields.SenderKeyName.empty() || fields.SenderKeyName.size() > MaxKeyNameBytes ||
        fields.TargetKeyName.size() > MaxKeyNameBytes) {
        throw std::runtime_error("A sealed manifest's fields are out of shape");
    }
    std::string plain = fields.ArchiveHeader + fields.BundleId;
    PutBigEndian(plain, fields.Sequence, SequenceBytes);
    PutBigEndian(plain, fields.ArchiveSize, ArchiveSizeBytes);
    plain += static_cast<char>(fields.SenderKeyName.size());
    plain += fields.SenderKeyName;
    PutBigEndian(plain, json.size(), JsonLengthBytes);
    plain += json;
    // The target follows the JSON, where an earlier reader ends and an
    // earlier sealer wrote only the padding's zero bytes.
    plain += static_cast<char>(fields.TargetKeyName.size());
    plain += fields.TargetKeyName;
    // Pads with zero bytes up to ManifestSizeClass of the current length. The stored size
    // therefore shows only the size class, not the JSON's exact length.
    plain.resize(ManifestSizeClass(plain.size()), '\0');
    // Each call creates a new stream key bound to the manifest's object key. Sealing the same
    // input twice gives different text, and neither text opens under another object key.
    const TStreamKey key = TStreamKey::Create(TSealedKind::skManifest, sealingKey, manifestObjectKey);
    return StoredPrefix + EncodeBase64(SealBytes(key, plain)) + StoredSuffix;
}

TSealOpening OpenSealedManifest(const std::string& stored, const TSecret& sealingKey,
                                const std::string& manifestObjectKey, std::string& json,
                                TSealedManifestFields& fields) {
    // Both outputs are reset first, so every failure return leaves them empty. fields is assigned
    // only after every check has passed.
    json.clear();
    fields = TSealedManifestFields();
    const std::optional<std::string> sealed = CanonicalStreamOf(stored);
    if (!sealed) {
        return TSealOpening::soDamaged;
    }
    std::string plain;
    const TSealOpening opening = OpenBytes(*sealed, TSealedKind::skManifest, sealingKey, manifestObjectKey, plain);
    if (opening != TSealOpening::soOpened) {
        return opening;
    }
    // Sealed by a holder of the key, so well formed; checked all the same.
    size_t at = SealHeaderBytes + SealedBundleIdBytes + SequenceBytes + ArchiveSizeBytes;
    if (plain.size() < at + 1) {
        return TSealOpening::soDamaged;
    }
    const size_t nameSize = static_cast<unsigned char>(plain[at]);
    ++at;
    // A zero-length sender name is damage, matching SealManifest's refusal. The size test also
    // guarantees that the 4 JSON length bytes are present.
    if (nameSize == 0 || plain.size() < at + nameSize + JsonLengthBytes) {
        return TSealOpening::soDamaged;
    }
    TSealedManifestFields read;
    read.ArchiveHeader = plain.substr(0, SealHeaderBytes);
    read.BundleId = plain.substr(SealHeaderBytes, SealedBundleIdBytes);
    read.Sequence = BigEndianAt(plain, SealHeaderBytes + SealedBundleIdBytes, SequenceBytes);
    read.ArchiveSize = BigEndianAt(plain, SealHeaderBytes + SealedBundleIdBytes + SequenceBytes, ArchiveSizeBytes);
    read.SenderKeyName = plain.substr(at, nameSize);
    for (const char c : read.SenderKeyName) {
        if (!IsKeyNameByte(static_cast<unsigned char>(c))) {
            return TSealOpening::soDamaged;
        }
    }
    at += nameSize;
    const uint64_t length = BigEndianAt(plain, at, JsonLengthBytes);
    at += JsonLengthBytes;
    // The length is compared with the bytes that remain rather than added to `at`, so a large
    // stored length cannot overflow the check.
    if (length > plain.size() - at) {
        return TSealOpening::soDamaged;
    }
    json = plain.substr(at, static_cast<size_t>(length));
    at += static_cast<size_t>(length);
    // Any bytes after the JSON start with the target's length byte. The zero padding of an
    // untargeted manifest reads as a zero-length target, and a manifest that ends right at the
    // JSON also has an empty target.
    if (at < plain.size()) {
        const size_t targetSize = static_cast<unsigned char>(plain[at]);
        ++at;
        if (targetSize > plain.size() - at) {
            // json was already filled at this point, so it is cleared again to keep failures free
            // of output.
            json.clear();
            return TSealOpening::soDamaged;
        }
        read.TargetKeyName = plain.substr(at, targetSize);
        for (const char c : read.TargetKeyName) {
            if (!IsKeyNameByte(static_cast<unsigned char>(c))) {
                json.clear();
                return TSealOpening::soDamaged;
            }
        }
    }
    fields = std::move(read);
    return TSealOpening::soOpened;
}

} // namespace kestrow
