#include "bundle/Expiry.h"

#include "bundle/BundleObjects.h"
#include "bundle/Manifest.h"
#include "bundle/RefusalNote.h"
#include "bundle/SentRecord.h"
#include "pairing/DevicePairing.h"
#include "storage/StorageClient.h"

namespace kestrow {

bool IsBundleExpired(TUtcTime uploadedAt, TUtcTime now) {
    const int64_t milliseconds = (now - uploadedAt).count();
    const int64_t wholeMinutes = (milliseconds < 0 ? -milliseconds : milliseconds) / 60000;
    return wholeMinutes > 60;
}

TUtcTime BundleExpiresAt(TUtcTime uploadedAt) {
    return uploadedAt + std::chrono::minutes(61);
}

void PurgeExpiredBundles(const TStorageConfig& config) {
    PurgeExpiredBundles(config, UtcNow());
}

void PurgeExpiredBundles(const TStorageConfig& config, TUtcTime now) {
    // A send of ours that runs replaces the bundle anyway; the next purge
    // looks again.
    const auto lock = TakeSendLockWithin(std::chrono::seconds(10));
    if (!lock) {
        return;
    }
    const std::string keyName = ThisComputerKeyName();
    const TManifestRead manifest = ReadBundleManifest(config, keyName);
    if (manifest.Outcome != TTextReadOutcome::trRead) {
        return;
    }
    TManifestView view = ReadManifest(manifest.Opened.Json);
    std::optional<TSentBundle> sent = LoadSentBundle(keyName);
    if (!manifest.Opened.Readable()) {
        // Sealed under a passphrase this computer no longer has: its own
        // record of the send tells the time and the archive.
        if (!sent || sent->Manifest != manifest.Text) {
            return;
        }
        view.UploadedAt = FormatIso8601Utc(sent->UploadedAt);
        view.ObjectKey = sent->ObjectKey;
    }
    TUtcTime uploadedAt{};
    if (!view.UploadedAt || view.UploadedAt->empty() || !ParseIso8601Utc(*view.UploadedAt, uploadedAt) ||
        !IsBundleExpired(uploadedAt, now)) {
        return;
    }
    // The manifest first, and only while it is the one judged expired: a
    // manifest never stands without its archive, and a bundle sent meanwhile
    // stays.
    std::string ignored;
    if (DeleteManifestIfUnchanged(config, keyName, manifest, nullptr, ignored) != TDeleteOutcome::dlDeleted) {
        return;
    }
    if (view.ObjectKey && IsArchiveKeyOf(keyName, *view.ObjectKey)) {
        (void)DeleteArchive(config, *view.ObjectKey, std::string(), nullptr, ignored);
    }
    if (!view.ObjectKey || *view.ObjectKey != UploadObjectKey(keyName)) {
        // The fixed key of earlier versions, which their expiry removed too.
        (void)StorageDeleteObject(config, UploadObjectKey(keyName), ignored);
    }
    RemoveRefusalNote(config, keyName); // a refusal of it, left by the receiver, goes with it
    if (sent && sent->Manifest == manifest.Text) {
        sent->Gone = true;
        SaveSentBundle(*sent);
    }
}

} // namespace kestrow
