/*
 * Fills a TWaitingBundle from the manifest text stored for one key name: a missing manifest
 * succeeds with nothing waiting, a failed read returns false with errorText, and any other outcome
 * counts as waiting.
 */
#include "transfer/WaitingBundle.h"

#include "storage/StorageClient.h"

namespace kestrow {

bool ReadWaitingBundle(const TStorageConfig& config, const std::string& keyName, TWaitingBundle& bundle,
                       std::string& errorText) {
    bundle = TWaitingBundle();
    bundle.KeyName = keyName;
    std::string text;
    switch (StorageReadText(config, ManifestObjectKey(keyName), text, errorText)) {
    case TTextReadOutcome::trMissing:
        return true;
    case TTextReadOutcome::trFailed:
        return false;
    case TTextReadOutcome::trNotText:
    case TTextReadOutcome::trRead:
        break;
    }
    bundle.Waiting = true;
    bundle.Manifest = ReadManifest(text);
    TUtcTime uploadedAt{};
    // An absent or unparsable upload time leaves UploadedAt as the reset bundle had it.
    if (bundle.Manifest.UploadedAt && ParseIso8601Utc(*bundle.Manifest.UploadedAt, uploadedAt)) {
        bundle.UploadedAt = uploadedAt;
    }
    return true;
}

} // namespace kestrow
