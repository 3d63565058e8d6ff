#include "bundle/ManifestSeal.h"

#include "bundle/Manifest.h"
#include "i18n/Translations.h"
#include "seal/SealedManifest.h"

namespace kestrow {

TOpenedManifest OpenStoredManifest(const TStorageConfig& config, const std::string& keyName,
                                   const std::string& stored) {
    TOpenedManifest opened;
    if (!IsSealedManifest(stored)) {
        opened.Json = stored;
        return opened;
    }
    switch (
        OpenSealedManifest(stored, config.SealingKey, ManifestObjectKey(keyName), opened.Json, opened.ArchiveHeader)) {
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
    }
    return opened;
}

std::string StoredManifestText(const TStorageConfig& config, const std::string& keyName, const std::string& json,
                               const std::string& archiveHeader) {
    if (config.SealingKeyId.empty()) {
        return json;
    }
    return SealManifest(json, archiveHeader, config.SealingKey, ManifestObjectKey(keyName));
}

std::string SealedManifestNote(TManifestSeal seal) {
    switch (seal) {
    case TManifestSeal::msPlain:
    case TManifestSeal::msOpened:
        break;
    case TManifestSeal::msNoKey:
        return TranslateKey("MsgScelleCourtSans");
    case TManifestSeal::msOtherKey:
        return TranslateKey("MsgScelleCourtAutre");
    case TManifestSeal::msDamaged:
        return TranslateKey("MsgScelleCourtAbime");
    }
    return std::string();
}

} // namespace kestrow
