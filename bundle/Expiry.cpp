#include "bundle/Expiry.h"

#include "bundle/BundleAddress.h"
#include "bundle/BundleObjects.h"
#include "bundle/Inbox.h"
#include "bundle/Manifest.h"
#include "bundle/RefusalNote.h"
#include "bundle/SentRecord.h"
#include "pairing/DevicePairing.h"
#include "storage/BucketVersions.h"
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

bool IsPastItsTime(TUtcTime storedAt, TUtcTime now) {
    return now > storedAt && IsBundleExpired(storedAt, now);
}

namespace {

// Removes the bundle of one key name or lane once past its time.
void PurgeExpiredKey(const TStorageConfig& config, const std::string& keyName) {
    (void)RemoveWhenPastItsTime(config, keyName, ReadBundleManifest(config, keyName));
}

} // namespace

bool RemoveWhenPastItsTime(const TStorageConfig& config, const std::string& keyName, const TManifestRead& manifest) {
    if (manifest.Outcome != TTextReadOutcome::trRead) {
        return false;
    }
    TManifestView view = ReadManifest(manifest.Opened.Json);
    std::optional<TSentBundle> sent = LoadSentBundle(keyName);
    if (!manifest.Opened.Readable()) {
        // Sealed under a passphrase this computer no longer has: its own
        // record of the send tells the archive.
        if (!sent || sent->Manifest != manifest.Text) {
            return false;
        }
        view.ObjectKey = sent->ObjectKey;
    } else if (!view.IsObject) {
        return false; // not a manifest: nothing in it can be judged
    }
    const bool ours = sent && sent->Manifest == manifest.Text;
    const std::optional<TUtcTime> storedAt = ours && sent->StoredAt ? sent->StoredAt : manifest.Stamp.LastModified;
    if (!storedAt || !IsPastItsTime(*storedAt, manifest.Stamp.ServerNow)) {
        return false;
    }
    // The manifest first, and only while it is the one judged expired: a
    // manifest never stands without its archive, and a bundle sent meanwhile
    // stays.
    std::string ignored;
    if (DeleteManifestIfUnchanged(config, keyName, manifest, nullptr, ignored) != TDeleteOutcome::dlDeleted) {
        return false;
    }
    // This computer's own archives: no one else writes their keys.
    if (view.ObjectKey && AddressOfBundle(keyName, *view.ObjectKey)) {
        (void)StorageDeleteObjectForGood(config, *view.ObjectKey, ignored, *view.ObjectKey != UploadObjectKey(keyName));
    }
    // The fixed key of earlier versions, which their expiry removed too. A
    // lane never had one: a delete there would only leave a marker in a
    // bucket whose versioning is suspended, for a key nobody writes.
    if ((!view.ObjectKey || *view.ObjectKey != UploadObjectKey(keyName)) && !ParseInboxLane(keyName)) {
        (void)StorageDeleteObjectForGood(config, UploadObjectKey(keyName), ignored);
    }
    RemoveRefusalNote(config, keyName); // a refusal of it, left by the receiver, goes with it
    if (ours) {
        sent->Gone = true;
        sent->Expired = true;
        (void)SaveSentBundle(*sent);
    }
    return true;
}

void PurgeExpiredBundles(const TStorageConfig& config) {
    // A send of ours that runs replaces the bundle anyway; the next purge
    // looks again.
    const auto lock = TakeSendLockWithin(std::chrono::seconds(10));
    if (!lock) {
        return;
    }
    const std::string keyName = ThisComputerKeyName();
    PurgeExpiredKey(config, keyName);
    // And this computer's bundles in other computers' inboxes.
    std::vector<TInboxLane> lanes;
    std::string ignored;
    if (ListOwnLanes(config, keyName, lanes, ignored)) {
        for (const TInboxLane& lane : lanes) {
            PurgeExpiredKey(config, lane.Lane);
        }
    }
}

} // namespace kestrow
