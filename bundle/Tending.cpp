#include "bundle/Tending.h"

#include "bundle/BundleAddress.h"
#include "bundle/BundleObjects.h"
#include "bundle/Expiry.h"
#include "bundle/Inbox.h"
#include "bundle/Manifest.h"
#include "bundle/SentRecord.h"
#include "bundle/UnfinishedSend.h"
#include "bundle/Withdrawal.h"
#include "pairing/DevicePairing.h"
#include "storage/BucketListing.h"
#include "storage/BucketVersions.h"
#include "storage/MultipartUpload.h"
#include "storage/StorageClient.h"

#include <algorithm>
#include <functional>
#include <future>

namespace kestrow {

namespace {

// A state first seen at `since` has lasted long enough at `now`.
bool HasLasted(const std::optional<TUtcTime>& since, TUtcTime now, std::chrono::seconds span) {
    return since && now - *since >= span;
}

std::optional<TUtcTime> UploadedAtOf(const TManifestRead& manifest) {
    const TManifestView view = ReadManifest(manifest.Opened.Json);
    TUtcTime time{};
    return view.UploadedAt && ParseIso8601Utc(*view.UploadedAt, time) ? std::optional<TUtcTime>(time) : std::nullopt;
}

// Whether a bundle stored then is past its time at `now`, both by the
// server's clock.
bool PastItsTime(TUtcTime storedAt, TUtcTime now) {
    return IsBundleExpired(storedAt, now) && now > storedAt;
}

// An archive of this computer's written after the given one: a send that
// the record does not know of (its record could not be written) was later.
bool NewerArchiveStands(const TStorageConfig& config, const std::string& keyName, const std::string& objectKey,
                        const std::optional<TUtcTime>& storedAt) {
    std::vector<TListedObject> objects;
    TUtcTime serverNow{};
    std::string error;
    if (!storedAt || !StorageListObjectsUnder(config, ArchiveKeyPrefix(keyName), objects, serverNow, error)) {
        return !storedAt || !error.empty(); // unknown: the safe answer is yes
    }
    return std::any_of(objects.begin(), objects.end(), [&](const TListedObject& object) {
        return object.Key != objectKey && IsArchiveKeyOf(keyName, object.Key) && object.LastModified > *storedAt;
    });
}

// A HEAD of an archive, made alongside the manifest's read.
struct TArchiveLook {
    std::string Key;
    bool Answered = false;
    TObjectStamp Stamp;
    std::string ErrorText;
};

TArchiveLook LookAtArchive(const TStorageConfig& config, const std::string& key) {
    TArchiveLook look;
    look.Key = key;
    look.Answered = StorageHeadObject(config, key, look.Stamp, look.ErrorText);
    return look;
}

// The archive's stamp: the look made alongside when it was of this key, else
// asked now.
bool ArchiveStamp(const TStorageConfig& config, const std::optional<TArchiveLook>& made, const std::string& key,
                  TObjectStamp& stamp, std::string& error) {
    if (made && made->Key == key) {
        stamp = made->Stamp;
        error = made->ErrorText;
        return made->Answered;
    }
    return StorageHeadObject(config, key, stamp, error);
}

// The manifest is gone: the last bundle sent was fetched, or its manifest was
// taken by a clean-up that never fetched it while its archive stays. Only a
// bundle reported sent is ever written again, and only while no newer
// archive of this computer stands.
TOwnBundleState LookAfterManifestGone(const TStorageConfig& config, const TSweepOptions& options,
                                      std::optional<TSentBundle>& sent, const std::optional<TArchiveLook>& made) {
    TOwnBundleState state;
    state.Found = TOwnBundleState::TFound::fnGone;
    if (!sent || sent->Gone) {
        return state;
    }
    TObjectStamp archive;
    std::string error;
    if (!ArchiveStamp(config, made, sent->ObjectKey, archive, error)) {
        state.Found = TOwnBundleState::TFound::fnUnknown;
        state.ErrorText = error;
        return state;
    }
    if (!archive.Exists) {
        sent->Gone = true;
        sent->ManifestGoneSince.reset();
        (void)SaveSentBundle(*sent);
        state.WentNow = true;
        return state;
    }
    // A commit whose outcome was never known: its send was not reported
    // sent, so it is not offered again; its archive goes with the leftovers.
    // A lane is written once: no later manifest can have been taken in its
    // place, so a manifest gone there was fetched, and the receiver's
    // clean-up of its archive (or the sweep) follows.
    if (sent->Pending || ParseInboxLane(sent->KeyName)) {
        return state;
    }
    const std::optional<TUtcTime> storedAt = sent->StoredAt ? sent->StoredAt : archive.LastModified;
    if (storedAt && PastItsTime(*storedAt, archive.ServerNow)) {
        // Past its time, a bundle goes, as the expiry would have removed it.
        if (StorageDeleteObjectForGood(config, sent->ObjectKey, error, /*writtenOnce=*/true)) {
            sent->Gone = true;
            sent->Expired = true;
            (void)SaveSentBundle(*sent);
        }
        return state;
    }
    state.Found = TOwnBundleState::TFound::fnWaiting;
    state.UploadedAt = sent->UploadedAt;
    if (!sent->ManifestGoneSince) {
        sent->ManifestGoneSince = archive.ServerNow;
        (void)SaveSentBundle(*sent);
        return state;
    }
    if (!HasLasted(sent->ManifestGoneSince, archive.ServerNow, options.HealAfter) ||
        NewerArchiveStands(config, sent->KeyName, sent->ObjectKey, archive.LastModified)) {
        return state;
    }
    // Before each try, the archive must still be there: gone, a receiver
    // fetched the bundle meanwhile, and a manifest written now would stand
    // without it.
    bool fetched = false;
    TObjectRequest put;
    put.Key = ManifestObjectKey(sent->KeyName);
    put.StillWanted = [&] {
        TObjectStamp now;
        std::string ignored;
        fetched = StorageHeadObject(config, sent->ObjectKey, now, ignored) && !now.Exists;
        return !fetched;
    };
    if (StoragePutText(config, put, sent->Manifest, error)) {
        state.Healed = true;
        sent->ManifestGoneSince.reset();
        (void)SaveSentBundle(*sent);
    } else if (fetched) {
        state.Found = TOwnBundleState::TFound::fnGone;
        state.UploadedAt.reset();
        sent->Gone = true;
        sent->ManifestGoneSince.reset();
        (void)SaveSentBundle(*sent);
    }
    return state;
}

// The manifest is there: it names an archive that must be there too. One
// whose archive has been gone for as long is deleted, as long as it is still
// the same manifest.
void LookAfterManifestPresent(const TStorageConfig& config, const TSweepOptions& options, const std::string& keyName,
                              const TManifestRead& manifest, std::optional<TSentBundle>& sent,
                              const std::optional<TArchiveLook>& made) {
    const TManifestView view = ReadManifest(manifest.Opened.Json);
    const bool ours = sent && sent->Manifest == manifest.Text;
    // Its commit landed; and the time it was first stored is the bundle's age.
    if (ours && (sent->ManifestGoneSince || sent->Pending || (!sent->StoredAt && manifest.Stamp.LastModified))) {
        sent->ManifestGoneSince.reset();
        sent->Pending = false;
        if (!sent->StoredAt) {
            sent->StoredAt = manifest.Stamp.LastModified;
        }
        (void)SaveSentBundle(*sent);
    }
    if (!options.Listings || !view.ObjectKey || !AddressOfBundle(keyName, *view.ObjectKey)) {
        return;
    }
    TObjectStamp archive;
    std::string error;
    if (!ArchiveStamp(config, made, *view.ObjectKey, archive, error) || archive.Exists || !ours) {
        // Only a bundle of ours is judged by the record of when its archive
        // went; a manifest that some other run wrote waits for its expiry.
        if (ours && archive.Exists && sent->ArchiveGoneSince) {
            sent->ArchiveGoneSince.reset();
            (void)SaveSentBundle(*sent);
        }
        return;
    }
    if (!sent->ArchiveGoneSince) {
        sent->ArchiveGoneSince = archive.ServerNow;
        (void)SaveSentBundle(*sent);
        return;
    }
    if (HasLasted(sent->ArchiveGoneSince, archive.ServerNow, options.HealAfter) &&
        DeleteManifestIfUnchanged(config, keyName, manifest, nullptr, error) == TDeleteOutcome::dlDeleted) {
        sent->Gone = true;
        sent->ArchiveGoneSince.reset();
        (void)SaveSentBundle(*sent);
    }
}

// Whether an unfinished upload stays: a send of ours may be making it (it is
// young), or the record of a send cut short names it while a send of the
// same files may take it up.
bool UploadStays(const TListedUpload& upload, TUtcTime serverNow, const TSweepOptions& options,
                 const std::optional<TUnfinishedSend>& unfinished) {
    const auto age = serverNow - upload.Initiated;
    const bool resumable = unfinished && !unfinished->Fingerprint.empty() && unfinished->ArchiveKey == upload.Key &&
                           unfinished->UploadId == upload.UploadId;
    return age < options.MinimumAge || (resumable && age < ResumableFor);
}

// Aborts the uploads listed under the record's key (or a prefix that holds
// it) that do not stay; the record goes once no upload of its stays.
void SweepUploads(const TStorageConfig& config, const TSweepOptions& options, const std::string& keyName,
                  const std::vector<TListedUpload>& uploads, TUtcTime serverNow) {
    const std::optional<TUnfinishedSend> unfinished = LoadUnfinishedSend();
    bool recordedStays = false;
    std::string error;
    for (const TListedUpload& upload : uploads) {
        if (!IsArchiveKeyOf(keyName, upload.Key)) {
            continue;
        }
        if (UploadStays(upload, serverNow, options, unfinished)) {
            recordedStays = recordedStays || (unfinished && unfinished->UploadId == upload.UploadId &&
                                              unfinished->ArchiveKey == upload.Key);
        } else {
            (void)StorageAbortMultipartUpload(config, upload.Key, upload.UploadId, error);
        }
    }
    // Nothing of the send cut short stays to be taken up: an archive it
    // finished goes with the other leftovers.
    if (unfinished && IsArchiveKeyOf(keyName, unfinished->ArchiveKey) && !recordedStays) {
        (void)RemoveUnfinishedSend();
    }
}

// Unfinished uploads and archives of ours that nothing will ever finish or name.
void SweepLeftovers(const TStorageConfig& config, const TSweepOptions& options, const std::string& keyName,
                    const TManifestRead& manifest, const std::optional<TSentBundle>& sent) {
    const std::string prefix = ArchiveKeyPrefix(keyName);
    TUtcTime serverNow{};
    std::string error;
    std::vector<TListedUpload> uploads;
    if (StorageListMultipartUploads(config, prefix, uploads, serverNow, error)) {
        SweepUploads(config, options, keyName, uploads, serverNow);
    }
    // Only a manifest read for sure tells which archive it names; one sealed
    // under another passphrase (this computer's was changed since) does so
    // only when it is the one this computer sent.
    if (manifest.Outcome != TTextReadOutcome::trRead && manifest.Outcome != TTextReadOutcome::trMissing) {
        return;
    }
    std::optional<std::string> named =
        manifest.Outcome == TTextReadOutcome::trRead ? ReadManifest(manifest.Opened.Json).ObjectKey : std::nullopt;
    if (manifest.Outcome == TTextReadOutcome::trRead && !manifest.Opened.Readable()) {
        if (!sent || sent->Manifest != manifest.Text) {
            return;
        }
        named = sent->ObjectKey;
    }
    std::vector<TListedObject> objects;
    if (!StorageListObjectsUnder(config, prefix, objects, serverNow, error)) {
        return;
    }
    for (const TListedObject& object : objects) {
        // A lane's manifest is never written again: its archive awaits no heal.
        const bool awaitingHeal = sent && !sent->Gone && !sent->Pending && object.Key == sent->ObjectKey &&
                                  manifest.Outcome == TTextReadOutcome::trMissing && !ParseInboxLane(keyName);
        if (!IsArchiveKeyOf(keyName, object.Key) || (named && *named == object.Key) || awaitingHeal ||
            object.Key == options.NamedElsewhere || serverNow - object.LastModified < options.MinimumAge) {
            continue;
        }
        (void)DeleteArchive(config, object.Key, object.ETag, nullptr, error);
    }
}

} // namespace

namespace {

// Looks after the bundle of one key name or lane, as TendOwnBundle tells.
TOwnBundleState TendKey(const TStorageConfig& config, const TSweepOptions& options, const std::string& keyName) {
    TOwnBundleState state;
    std::optional<TSentBundle> sent = LoadSentBundle(keyName);
    // While a bundle of ours may wait, what the look may need besides its
    // manifest is read with it: its archive (should the manifest be gone,
    // or for the sweep) and the receiver's note beside it.
    std::future<TArchiveLook> archiveLook;
    std::future<TRefusalNoteRead> noteRead;
    if (sent && !sent->Gone) {
        archiveLook = std::async(std::launch::async, LookAtArchive, std::cref(config), sent->ObjectKey);
        noteRead = std::async(std::launch::async, ReadRefusalNote, std::cref(config), keyName);
    }
    TManifestRead manifest = ReadBundleManifest(config, keyName);
    const std::optional<TArchiveLook> archive =
        archiveLook.valid() ? std::optional<TArchiveLook>(archiveLook.get()) : std::nullopt;
    const std::optional<TRefusalNoteRead> note =
        noteRead.valid() ? std::optional<TRefusalNoteRead>(noteRead.get()) : std::nullopt;
    // Past its time by the server's clock, a bundle goes now, as its expiry
    // would remove it: the look that read its manifest knows.
    if (options.Expire && RemoveWhenPastItsTime(config, keyName, manifest)) {
        sent = LoadSentBundle(keyName);
        manifest = TManifestRead();
        manifest.Outcome = TTextReadOutcome::trMissing;
        state.Found = TOwnBundleState::TFound::fnGone;
        if (options.Listings) {
            SweepLeftovers(config, options, keyName, manifest, sent);
        }
        return state;
    }
    const bool goneBefore = sent && sent->Gone;
    switch (manifest.Outcome) {
    case TTextReadOutcome::trMissing:
        state = LookAfterManifestGone(config, options, sent, archive);
        break;
    case TTextReadOutcome::trRead:
    case TTextReadOutcome::trNotText:
        state.Found = TOwnBundleState::TFound::fnWaiting;
        state.UploadedAt = UploadedAtOf(manifest);
        state.Refusal =
            note ? LookForRefusal(config, keyName, manifest, *note) : LookForRefusal(config, keyName, manifest);
        LookAfterManifestPresent(config, options, keyName, manifest, sent, archive);
        break;
    case TTextReadOutcome::trFailed:
        state.ErrorText = manifest.ErrorText;
        return state;
    }
    // Written again, or deleted as a manifest without its archive: the read
    // no longer stands.
    const bool deleted = manifest.Outcome != TTextReadOutcome::trMissing && sent && sent->Gone && !goneBefore;
    if (!state.Healed && !deleted) {
        state.KeyNameStanding = manifest;
    }
    if (options.Listings) {
        SweepLeftovers(config, options, keyName, manifest, sent);
    }
    return state;
}

} // namespace

// The oldest of this computer's bundles queued for the peer of the
// registry's first two (in its inbox, or, sent while this computer was
// alone, in its own) goes under its key name once nothing waits there, so
// that a peer that reads nothing but key names gets each in turn. The lane's
// manifest is written there as it stands (its archive stays where it is),
// then the lane's manifest goes: a receiver that finds the bundle in both
// places knows it as one (the same manifest) and places it once, and one
// that finds neither for a moment reads the lanes before the key name.
// Sealed bundles stay in their lanes: such a peer could not open them; so
// does a bundle whose archive holds folder entries, which such a peer
// refuses: the queue then waits for it to be fetched or to expire, so that
// the order holds. True when the key name may have been written.
bool MoveQueuedUnderKeyName(const TStorageConfig& config, const std::string& keyName,
                            const std::optional<TDeviceList>& registry) {
    if (!config.SealingKeyId.empty()) {
        return false;
    }
    // Nothing is asked of the bucket while nothing is queued.
    std::vector<TSentBundle> queuedRecords;
    for (const TSentBundle& sent : LoadLaneSentBundles()) {
        if (!sent.Gone && !sent.Pending) {
            queuedRecords.push_back(sent);
        }
    }
    const std::optional<TSentBundle> own = LoadSentBundle(keyName);
    if (queuedRecords.empty() || (own && !own->Gone)) {
        return false;
    }
    TDeviceList devices;
    std::string peer;
    std::string error;
    if (registry) {
        devices = *registry;
    } else if (!ReadRegisteredDevices(config, devices, error)) {
        return false;
    }
    if (!PeerKeyNameIn(devices, peer, error) || peer.empty()) {
        return false;
    }
    const TManifestRead standing = ReadBundleManifest(config, keyName);
    if (standing.Outcome != TTextReadOutcome::trMissing) {
        return false;
    }
    // The peer's lanes and the unaddressed ones, oldest first.
    std::vector<std::pair<TInboxLane, TSentBundle>> queue;
    for (const TSentBundle& sent : queuedRecords) {
        const std::optional<TInboxLane> lane = ParseInboxLane(sent.KeyName);
        if (lane && (IsUnaddressedLane(*lane) || SameComputerName(lane->TargetKeyName, peer))) {
            queue.emplace_back(*lane, sent);
        }
    }
    std::sort(queue.begin(), queue.end(), [](const auto& a, const auto& b) { return a.first.Order < b.first.Order; });
    // The oldest whose manifest still stands as sent.
    std::optional<TSentBundle> oldest;
    TManifestRead queued;
    for (const auto& [lane, sent] : queue) {
        queued = ReadBundleManifest(config, sent.KeyName);
        if (queued.Outcome == TTextReadOutcome::trRead && queued.Text == sent.Manifest) {
            if (sent.FolderEntries) {
                return false; // never moved: it waits in its lane, and the rest behind it
            }
            oldest = sent;
            break;
        }
        if (queued.Outcome != TTextReadOutcome::trMissing) {
            return false; // unreadable now: the order is kept, the next look tries again
        }
    }
    if (!oldest) {
        return false;
    }
    // Recorded first, as a send records its commit: never written again by
    // a tending unless the write is known to have landed.
    TSentBundle moved = *oldest;
    moved.KeyName = keyName;
    moved.Pending = true;
    moved.ManifestGoneSince.reset();
    moved.ArchiveGoneSince.reset();
    if (SaveSentBundle(moved) != 0) {
        return false;
    }
    TPutCondition condition;
    condition.IfAbsent = true;
    if (StoragePutText(config, ManifestObjectKey(keyName), queued.Text, condition, error) != TPutOutcome::puWritten) {
        (void)(own ? SaveSentBundle(*own) == 0 : RemoveSentBundle(keyName));
        return true; // its answer may have been lost after it landed
    }
    moved.Pending = false;
    // A receive that took the bundle from its lane meanwhile deleted its
    // archive: the manifest written here would stand without it.
    TObjectStamp archive;
    if (StorageHeadObject(config, moved.ObjectKey, archive, error) && !archive.Exists) {
        const TManifestRead written = ReadBundleManifest(config, keyName);
        if (written.Outcome == TTextReadOutcome::trRead && written.Text == queued.Text) {
            (void)DeleteManifestIfUnchanged(config, keyName, written, nullptr, error);
        }
        moved.Gone = true;
    }
    (void)SaveSentBundle(moved);
    if (DeleteManifestIfUnchanged(config, oldest->KeyName, queued, nullptr, error) != TDeleteOutcome::dlFailed) {
        (void)RemoveSentBundle(oldest->KeyName);
    }
    return true;
}

namespace {

// A replacing send whose withdrawal of what it replaced did not happen (the
// bucket did not answer, or the send was killed after its commit) withdraws
// it now.
void FinishReplacing(const TStorageConfig& config, TSentBundle sent) {
    const std::optional<TBundleAddress> address = AddressOfBundle(sent.KeyName, sent.ObjectKey);
    if (!address || !address->Sequence) {
        return;
    }
    const std::optional<TInboxLane> lane = ParseInboxLane(sent.KeyName);
    const bool unaddressedToo = !lane || IsUnaddressedLane(*lane);
    if (WithdrawQueuedBefore(config, sent.TargetKeyName, unaddressedToo, *address->Sequence).Complete) {
        sent.WithdrawOlder = false;
        (void)SaveSentBundle(sent);
    }
}

// The removal note of the computer a bundle was for, once that computer is
// out of the registry: another computer removed it.
std::optional<TRemovalNote> RemovalOf(const TStorageConfig& config, const std::string& targetKeyName,
                                      std::optional<TDeviceList>& devices) {
    std::string error;
    if (!devices) {
        TDeviceList read;
        if (!ReadRegisteredDevices(config, read, error)) {
            return std::nullopt;
        }
        devices = read;
    }
    if (targetKeyName.empty() || std::any_of(devices->begin(), devices->end(), [&](const TDeviceInfo& d) {
            return SameComputerName(SanitizeKeyName(d.ComputerName), targetKeyName);
        })) {
        return std::nullopt;
    }
    std::optional<TRemovalNote> note;
    return FindRemovalNote(config, targetKeyName, note, error) ? note : std::nullopt;
}

// A bundle for a computer that was removed: withdrawn, not delivered; told once.
void TellWithdrawn(TSentBundle sent, const TRemovalNote& note, TOwnBundleState& state) {
    sent.Gone = true;
    sent.Withdrawn = true;
    sent.WithdrawnBy = note.RemovedBy;
    (void)SaveSentBundle(sent);
    state.Withdrawn.push_back(sent);
}

} // namespace

void TendUnfinishedSend(const TStorageConfig& config, const TSweepOptions& options) {
    const std::optional<TUnfinishedSend> unfinished = LoadUnfinishedSend();
    if (!unfinished) {
        return;
    }
    std::unique_ptr<TUserLock> lock;
    if (!options.LockHeld) {
        lock = TakeSendLockWithin(std::chrono::seconds(5));
        if (!lock) {
            return;
        }
    }
    std::vector<TListedUpload> uploads;
    TUtcTime serverNow{};
    std::string error;
    if (StorageListMultipartUploads(config, unfinished->ArchiveKey, uploads, serverNow, error)) {
        SweepUploads(config, options, unfinished->Lane, uploads, serverNow);
    }
}

TOwnBundleState TendOwnBundle(const TStorageConfig& config, const TSweepOptions& options) {
    TOwnBundleState state;
    std::unique_ptr<TUserLock> lock;
    if (!options.LockHeld) {
        lock = TakeSendLockWithin(std::chrono::seconds(5));
        if (!lock) {
            return state;
        }
    }
    const std::string keyName = ThisComputerKeyName();
    state = TendKey(config, options, keyName);
    if (state.Found == TOwnBundleState::TFound::fnUnknown) {
        return state;
    }
    // The archive the key name's manifest names may be one of a lane's.
    TSweepOptions laneOptions = options;
    {
        const std::optional<TSentBundle> own = LoadSentBundle(keyName);
        if (own && !own->Gone && LaneOfArchiveKey(own->ObjectKey)) {
            laneOptions.NamedElsewhere = own->ObjectKey;
        }
    }
    // The bundles of ours in other computers' inboxes: those the records
    // know as waiting, and, with listings, every lane that holds an object.
    std::vector<std::string> lanes;
    for (const TSentBundle& sent : LoadLaneSentBundles()) {
        if (!sent.Gone) {
            lanes.push_back(sent.KeyName);
        }
    }
    std::vector<TInboxLane> listed;
    std::string error;
    if (options.Listings && ListOwnLanes(config, keyName, listed, error)) {
        for (const TInboxLane& lane : listed) {
            if (std::find(lanes.begin(), lanes.end(), lane.Lane) == lanes.end()) {
                lanes.push_back(lane.Lane);
            }
        }
    }
    std::vector<std::string> wentNow;
    if (state.WentNow) {
        wentNow.push_back(keyName);
    }
    for (const std::string& lane : lanes) {
        const TOwnBundleState laneState = TendKey(config, laneOptions, lane);
        const std::optional<TInboxLane> parsed = ParseInboxLane(lane);
        if (parsed && laneState.Found == TOwnBundleState::TFound::fnWaiting) {
            // A lane of its own inbox waits for whoever joins first: no computer yet.
            state.Lanes.push_back({lane, IsUnaddressedLane(*parsed) ? std::string() : parsed->TargetKeyName,
                                   laneState.UploadedAt, laneState.Refusal});
        }
        if (laneState.WentNow) {
            wentNow.push_back(lane);
        }
    }
    // What the registry says of the computers these bundles were for, asked
    // only when one went now, or, at a look with listings, while one waits.
    std::optional<TDeviceList> devices;
    if (options.Registry.valid() && !options.Registry.get().empty()) {
        devices = options.Registry.get();
    }
    for (const std::string& place : wentNow) {
        const std::optional<TSentBundle> sent = LoadSentBundle(place);
        if (sent && sent->Gone && !sent->Expired) {
            if (const std::optional<TRemovalNote> note = RemovalOf(config, sent->TargetKeyName, devices)) {
                TellWithdrawn(*sent, *note, state);
            }
        }
    }
    if (options.Listings) {
        std::vector<TSentBundle> records = LoadLaneSentBundles();
        if (const std::optional<TSentBundle> own = LoadSentBundle(keyName)) {
            records.push_back(*own);
        }
        for (const TSentBundle& sent : records) {
            if (sent.WithdrawOlder && !sent.Pending) {
                FinishReplacing(config, sent);
            }
            // A send that committed while its computer was being removed.
            if (!sent.Gone && !sent.Pending) {
                if (const std::optional<TRemovalNote> note = RemovalOf(config, sent.TargetKeyName, devices)) {
                    const TWithdrawal withdrawal = WithdrawBundle(config, sent.KeyName);
                    if (sent.KeyName == keyName) {
                        state.KeyNameStanding.reset();
                    }
                    if (withdrawal.Outcome == TWithdrawal::TOutcome::wdWithdrawn) {
                        TellWithdrawn(sent, *note, state);
                        if (sent.KeyName == keyName) {
                            state.Found = TOwnBundleState::TFound::fnGone;
                            state.UploadedAt.reset();
                        }
                    }
                }
            }
        }
    }
    if (state.Found == TOwnBundleState::TFound::fnGone && MoveQueuedUnderKeyName(config, keyName, devices)) {
        state.KeyNameStanding.reset();
    }
    return state;
}

} // namespace kestrow
