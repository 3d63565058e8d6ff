#include "bundle/WaitingBundle.h"

#include "bundle/BundleObjects.h"
#include "bundle/RefusalNote.h"
#include "storage/StorageClient.h"

namespace kestrow {

bool ReadWaitingBundle(const TStorageConfig& config, const std::string& keyName, TWaitingBundle& bundle,
                       std::string& errorText) {
    bundle = TWaitingBundle();
    bundle.KeyName = keyName;
    const TManifestRead read = ReadBundleManifest(config, keyName);
    switch (read.Outcome) {
    case TTextReadOutcome::trMissing:
        return true;
    case TTextReadOutcome::trFailed:
        errorText = read.ErrorText;
        return false;
    case TTextReadOutcome::trNotText:
    case TTextReadOutcome::trRead:
        break;
    }
    bundle.Waiting = true;
    bundle.Unreadable = read.Outcome == TTextReadOutcome::trNotText;
    bundle.Seal = read.Opened.Seal;
    // What the sender's looks read of a refusal (the state folder; the bucket is not asked).
    bundle.Refusal = ToldRefusalFor(keyName, read);
    // A bundle in the clear where only sealed ones are taken: its names and
    // times are whatever the provider wrote, so none is shown.
    if (bundle.Seal == TManifestSeal::msNotSealed) {
        return true;
    }
    bundle.Manifest = ReadManifest(read.Opened.Json);
    TUtcTime uploadedAt{};
    if (bundle.Manifest.UploadedAt && ParseIso8601Utc(*bundle.Manifest.UploadedAt, uploadedAt)) {
        bundle.UploadedAt = uploadedAt;
    }
    return true;
}

} // namespace kestrow
