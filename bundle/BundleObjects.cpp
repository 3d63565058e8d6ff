/*
 * Reads, deletes and withdraws the bucket objects of a bundle, and takes the per-user send lock.
 * ReadBundleManifest fetches a manifest, revalidating a cached read by its ETag when a cache is
 * given, and opens it. DeleteManifestIfUnchanged and DeleteArchive delete conditionally, so an
 * object that another party wrote meanwhile survives, and ForGood then removes superseded
 * versions. WithdrawBundle chains these steps: it reads the manifest, deletes it if unchanged,
 * then deletes the archive it names when that archive belongs to the place.
 */
#include "bundle/BundleObjects.h"

#include "bundle/BundleAddress.h"
#include "bundle/Inbox.h"
#include "bundle/Manifest.h"
#include "common/FileDigest.h"
#include "pairing/DevicePairing.h"
#include "storage/BucketRecord.h"
#include "storage/BucketVersions.h"

#include <utility>

namespace kestrow {

namespace {

const char* const SendLockName = "sender.lock";

// A versioned bucket keeps what a delete took: its versions go too.
TDeleteOutcome ForGood(const TStorageConfig& config, const std::string& key, TDeleteOutcome outcome,
                       bool writtenOnce = false) {
    // Only a delete that took place clears versions; a kept or failed outcome leaves them and is
    // passed back as it is.
    if (outcome == TDeleteOutcome::dlDeleted) {
        DeleteSupersededVersions(config, key, writtenOnce);
    }
    return outcome;
}

} // namespace

namespace {

// What makes a kept manifest stand for these settings: the same bucket at the
// same place, opened with the same key.
std::string CacheKey(const TStorageConfig& config, const std::string& keyName) {
    // The sealing key adds only its id and its length, not its bytes, to the cache key.
    return config.S3Endpoint + "\n" + config.S3Bucket + "\n" + config.SealingKeyId + "\n" +
           std::to_string(config.SealingKey.size()) + "\n" + keyName;
}

} // namespace

const TManifestRead* TManifestCache::Find(const TStorageConfig& config, const std::string& keyName) const {
    const auto it = FReads.find(CacheKey(config, keyName));
    return it == FReads.end() ? nullptr : &it->second;
}

void TManifestCache::Keep(const TStorageConfig& config, const std::string& keyName, const TManifestRead& read) {
    FReads[CacheKey(config, keyName)] = read;
}

void TManifestCache::Forget(const TStorageConfig& config, const std::string& keyName) {
    FReads.erase(CacheKey(config, keyName));
}

TManifestRead ReadBundleManifest(const TStorageConfig& config, const std::string& keyName, THttpObserver* observer,
                                 TManifestCache* cache) {
    TManifestRead read;
    TObjectRequest request;
    request.Key = ManifestObjectKey(keyName);
    request.MaxBytes = MaxTextObjectBytes;
    request.Observer = observer;
    request.Stamp = &read.Stamp;
    const TManifestRead* kept = cache ? cache->Find(config, keyName) : nullptr;
    bool notModified = false;
    // Only a kept read with an ETag makes the request conditional; otherwise notModified stays
    // false and the read is a full one.
    if (kept && !kept->ETag.empty()) {
        request.IfNoneMatch = kept->ETag;
        request.NotModified = &notModified;
    }
    read.Outcome = StorageReadText(config, request, read.Text, read.ErrorText, &read.ETag);
    if (notModified) {
        // The kept read comes back whole, stamp included; the stamp this request filled is
        // dropped.
        return *kept;
    }
    if (read.Outcome == TTextReadOutcome::trRead) {
        read.Opened = OpenStoredManifest(config, keyName, read.Text);
    }
    // Any outcome but a read drops the entry, so a manifest that is missing or failed is fetched
    // in full next time.
    if (cache) {
        if (read.Outcome == TTextReadOutcome::trRead) {
            cache->Keep(config, keyName, read);
        } else {
            cache->Forget(config, keyName);
        }
    }
    return read;
}

std::string StoredManifestId(const TManifestRead& manifest) {
    return Md5Hex(manifest.Text);
}

TDeleteOutcome DeleteManifestIfUnchanged(const TStorageConfig& config, const std::string& keyName,
                                         const TManifestRead& manifest, THttpObserver* observer,
                                         std::string& errorText) {
    bool changed = false;
    TDeleteRequest request;
    request.Key = ManifestObjectKey(keyName);
    request.IfMatch = manifest.ETag;
    request.Observer = observer;
    // Where the bucket's check found If-Match honoured on a delete, the
    // condition alone keeps another manifest: the first attempt goes without
    // a read; one after an answer lost still compares.
    const bool honoured =
        !manifest.ETag.empty() && BucketRecordOf(config).IfMatchOnDelete == TConditionHonour::chHonoured;
    bool firstAttempt = true;
    // The first call, where If-Match is honoured, allows the delete without a read. Every other
    // call rereads and refuses only when the manifest reads with different text.
    request.StillWanted = [&] {
        if (std::exchange(firstAttempt, false) && honoured) {
            return true;
        }
        const TManifestRead now = ReadBundleManifest(config, keyName, observer);
        // Gone already, or unreadable for now: the delete itself says which.
        changed = now.Outcome == TTextReadOutcome::trRead && now.Text != manifest.Text;
        return !changed;
    };
    // A lane's manifest is written once: nothing of its key is kept, a
    // marker of a suspended bucket's versions included.
    return ForGood(config, request.Key, StorageDeleteObject(config, request, errorText),
                   ParseInboxLane(keyName).has_value());
}

TWithdrawal WithdrawBundle(const TStorageConfig& config, const std::string& place) {
    TWithdrawal withdrawal;
    withdrawal.Manifest = ReadBundleManifest(config, place);
    // A manifest that is not text still goes on to the delete. A failed read returns its error
    // with the outcome left as it was.
    switch (withdrawal.Manifest.Outcome) {
    case TTextReadOutcome::trMissing:
        withdrawal.Outcome = TWithdrawal::TOutcome::wdNothingWaits;
        return withdrawal;
    case TTextReadOutcome::trFailed:
        withdrawal.ErrorText = withdrawal.Manifest.ErrorText;
        return withdrawal;
    case TTextReadOutcome::trRead:
    case TTextReadOutcome::trNotText:
        break;
    }
    switch (DeleteManifestIfUnchanged(config, place, withdrawal.Manifest, nullptr, withdrawal.ErrorText)) {
    case TDeleteOutcome::dlDeleted:
        break;
    // The delete kept the manifest because it changed since it was read: nothing of this bundle
    // waits any more.
    case TDeleteOutcome::dlKept:
        withdrawal.Outcome = TWithdrawal::TOutcome::wdNothingWaits;
        return withdrawal;
    case TDeleteOutcome::dlFailed:
        return withdrawal;
    }
    withdrawal.Outcome = TWithdrawal::TOutcome::wdWithdrawn;
    const std::optional<std::string> key = ReadManifest(withdrawal.Manifest.Opened.Json).ObjectKey;
    std::string ignored;
    // The archive is deleted only when the manifest names a key that AddressOfBundle accepts for
    // this place. The place's fixed upload key is not treated as written once.
    if (key && AddressOfBundle(place, *key)) {
        (void)StorageDeleteObjectForGood(config, *key, ignored, *key != UploadObjectKey(place));
    }
    return withdrawal;
}

TDeleteOutcome DeleteArchive(const TStorageConfig& config, const std::string& objectKey, const std::string& knownETag,
                             THttpObserver* observer, std::string& errorText) {
    TDeleteRequest request;
    request.Key = objectKey;
    request.Observer = observer;
    // The suffix is 11 characters: "A_upload.zip" matches it, while "A_upload-7-B.zip" does not.
    // Such a fixed key is reused by each send, so its delete depends on the known ETag.
    const bool fixedKey = objectKey.size() >= 11 && objectKey.compare(objectKey.size() - 11, 11, "_upload.zip") == 0;
    if (fixedKey && knownETag.empty()) {
        // Which archive stands there now cannot be told: it may be the
        // peer's next one. It stays, and the peer's next send replaces it.
        errorText.clear();
        return TDeleteOutcome::dlKept;
    }
    if (fixedKey) {
        request.IfMatch = knownETag;
        // The delete is still wanted when the HEAD fails, the object is gone, or its ETag is
        // unchanged; a different ETag means another archive now stands there.
        request.StillWanted = [&] {
            TObjectStamp stamp;
            std::string ignored;
            return !StorageHeadObject(config, objectKey, stamp, ignored) || !stamp.Exists || stamp.ETag == knownETag;
        };
    }
    return ForGood(config, objectKey, StorageDeleteObject(config, request, errorText), !fixedKey);
}

std::unique_ptr<TUserLock> TakeSendLock(const std::function<bool()>& cancelled) {
    // The lock is held while the returned object lives; `cancelled` lets the wait give up, and a
    // null result means no lock.
    return TUserLock::Take(SendLockName, "send", cancelled);
}

std::unique_ptr<TUserLock> TakeSendLockWithin(std::chrono::milliseconds patience) {
    // The deadline is fixed once, so a patience of zero gives up at the first check.
    const auto until = std::chrono::steady_clock::now() + patience;
    return TUserLock::Take(SendLockName, "send", [until] { return std::chrono::steady_clock::now() >= until; });
}

} // namespace kestrow
