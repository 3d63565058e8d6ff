#include "bundle/ManifestSeal.h"

#include "bundle/Inbox.h"
#include "bundle/Manifest.h"
#include "common/FileDigest.h"
#include "i18n/Translations.h"
#include "seal/SealingKey.h"

#include <cstdio>

namespace kestrow {

namespace {

const char* const SealedIdentityPrefix = "sealed-";
constexpr size_t SequenceHexDigits = 16;

bool IsLowerHex(const std::string& text) {
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return !text.empty();
}

// A sealed manifest is bound to its sender's own manifest key wherever it
// waits; its target is a field of its seal, so that one moved into another
// computer's inbox opens there, and is refused in words for whom it was sealed.
std::string SealBinding(const std::string& keyName) {
    return ManifestObjectKey(SenderOfLane(keyName));
}

} // namespace

TOpenedManifest OpenStoredManifest(const TStorageConfig& config, const std::string& keyName,
                                   const std::string& stored) {
    TOpenedManifest opened;
    if (!IsSealedManifest(stored)) {
        opened.Json = stored;
        opened.Seal = config.SealingKeyId.empty() ? TManifestSeal::msPlain : TManifestSeal::msNotSealed;
        return opened;
    }
    switch (OpenSealedManifest(stored, config.SealingKey, SealBinding(keyName), opened.Json, opened.Sealed)) {
    case TSealOpening::soOpened:
        opened.Seal = TManifestSeal::msOpened;
        break;
    case TSealOpening::soNoKey:
        // Sealing on with its key not at hand is not "no passphrase".
        opened.Seal = config.SealingKeyId.empty() ? TManifestSeal::msNoKey : TManifestSeal::msOtherKey;
        break;
    case TSealOpening::soOtherKey:
        opened.Seal = TManifestSeal::msOtherKey;
        break;
    case TSealOpening::soDamaged:
        opened.Seal = TManifestSeal::msDamaged;
        break;
    case TSealOpening::soEarlierFormat:
        opened.Seal = TManifestSeal::msEarlierFormat;
        break;
    }
    return opened;
}

std::string StoredManifestText(const TStorageConfig& config, const std::string& keyName, const std::string& json,
                               const TSealedManifestFields& fields) {
    if (config.SealingKeyId.empty()) {
        return json;
    }
    return SealManifest(json, fields, config.SealingKey, SealBinding(keyName));
}

std::string SealedManifestNote(TManifestSeal seal) {
    switch (seal) {
    case TManifestSeal::msPlain:
    case TManifestSeal::msOpened:
        break;
    case TManifestSeal::msNotSealed:
        return TranslateKey("MsgNonScelleCourt");
    case TManifestSeal::msNoKey:
        return TranslateKey("MsgScelleCourtSans");
    case TManifestSeal::msOtherKey:
        return TranslateKey("MsgScelleCourtAutre");
    case TManifestSeal::msDamaged:
        return TranslateKey("MsgScelleCourtAbime");
    case TManifestSeal::msEarlierFormat:
        return TranslateKey("MsgScelleCourtAncien");
    }
    return std::string();
}

std::string BundleIdentity(const std::string& storedText, const TOpenedManifest& opened) {
    if (opened.Seal != TManifestSeal::msOpened) {
        return Md5Hex(storedText);
    }
    char sequence[SequenceHexDigits + 1];
    std::snprintf(sequence, sizeof sequence, "%016llx", static_cast<unsigned long long>(opened.Sealed.Sequence));
    return SealedIdentityPrefix + std::string(sequence) + "-" + HexOf(opened.Sealed.BundleId);
}

bool SealedIdentityParts(const std::string& identity, uint64_t& sequence, std::string& bundleIdHex) {
    const std::string prefix = SealedIdentityPrefix;
    const size_t idAt = prefix.size() + SequenceHexDigits + 1;
    if (identity.size() != idAt + 2 * SealedBundleIdBytes || identity.compare(0, prefix.size(), prefix) != 0 ||
        identity[idAt - 1] != '-') {
        return false;
    }
    const std::string digits = identity.substr(prefix.size(), SequenceHexDigits);
    const std::string id = identity.substr(idAt);
    if (!IsLowerHex(digits) || !IsLowerHex(id)) {
        return false;
    }
    sequence = std::stoull(digits, nullptr, 16);
    bundleIdHex = id;
    return true;
}

} // namespace kestrow
