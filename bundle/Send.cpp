#include "bundle/Send.h"

#include "bundle/ArchiveSealer.h"
#include "bundle/ArchiveUpload.h"
#include "bundle/BundleAddress.h"
#include "bundle/BundleObjects.h"
#include "bundle/Inbox.h"
#include "bundle/SendSequence.h"
#include "bundle/SentRecord.h"
#include "bundle/UnfinishedSend.h"
#include "bundle/Withdrawal.h"
#include "common/ScopeGuard.h"
#include "i18n/TextFormat.h"
#include "i18n/Translations.h"
#include "pairing/DevicePairing.h"
#include "seal/PassphraseSetup.h"
#include "seal/SealedStream.h"
#include "seal/SealingKey.h"
#include "seal/SizeClasses.h"
#include "storage/BucketVersions.h"
#include "storage/MultipartUpload.h"
#include "storage/S3Request.h"
#include "storage/StorageClient.h"

#include <algorithm>
#include <cstring>
#include <future>
#include <utility>

namespace kestrow {

namespace fs = std::filesystem;

namespace {

// The send's own archive, which no manifest names: gone on every way out of
// a send that did not commit. (One left by a kill goes at the next sweep.)
void DropArchive(const TStorageConfig& config, const std::string& archiveKey) {
    std::string ignored;
    (void)StorageDeleteObjectForGood(config, archiveKey, ignored, /*writtenOnce=*/true);
}

// This computer's bundles that its records know as queued for the target:
// its lanes in the target's inbox, and, with unaddressedToo, its lanes
// waiting for the first computer to join.
bool QueuedFor(const std::string& targetKeyName, bool unaddressedToo) {
    for (const TSentBundle& sent : LoadLaneSentBundles()) {
        const std::optional<TInboxLane> lane = ParseInboxLane(sent.KeyName);
        if (sent.Gone || !lane) {
            continue;
        }
        if ((unaddressedToo && IsUnaddressedLane(*lane)) ||
            (!targetKeyName.empty() && SameComputerName(lane->TargetKeyName, targetKeyName))) {
            return true;
        }
    }
    return false;
}

// Whether the send cut short that the record tells of may be taken up by
// this one: the same files, unchanged (their sizes and times), for the same
// target in the same way, with no send since, and not sealed (each sealing
// draws fresh random values: a sealed send starts again).
bool MayTakeUp(const TUnfinishedSend& unfinished, const std::vector<TPackItem>& items, const TSendTarget& target,
               bool sealing) {
    return !sealing && !unfinished.Fingerprint.empty() && !unfinished.UploadId.empty() &&
           unfinished.AskedTarget == target.KeyName && unfinished.Replace == target.Replace &&
           unfinished.Sequence == LastSendSequence() &&
           unfinished.Fingerprint == SendFingerprint(items, unfinished.FolderEntries);
}

} // namespace

bool ChooseSendPlace(const TStorageConfig& config, const TSendTarget& target, TSendPlace& place, std::string& errorText,
                     std::optional<uint64_t> sequence) {
    place = TSendPlace();
    const std::string keyName = ThisComputerKeyName();
    // The registry and the key name's manifest go together, unless the run
    // read them already: the manifest is of use when the send goes to the
    // peer among the first two, which is what most sends do.
    std::future<TManifestRead> standing;
    if (!target.Start.Standing) {
        standing = std::async(std::launch::async, [&config, &keyName] { return ReadBundleManifest(config, keyName); });
    }
    TDeviceList devices;
    if (target.Start.Registry) {
        devices = *target.Start.Registry;
    } else if (!ReadRegisteredDevices(config, devices, errorText)) {
        return false;
    }
    std::string peer;
    if (!PeerKeyNameIn(devices, peer, errorText)) {
        return false;
    }
    const std::vector<TTargetComputer> others = OtherComputers(devices);
    // The peer among the first two reads this computer's key name; a
    // computer listed further down, or not at all, has no such peer.
    const std::vector<std::string> firstTwo = FirstTwoKeyNames(devices);
    const bool amongFirstTwo = std::any_of(firstTwo.begin(), firstTwo.end(),
                                           [&](const std::string& key) { return SameComputerName(key, keyName); });
    const std::string firstTwoPeer = amongFirstTwo ? peer : std::string();
    std::string targetKeyName = target.KeyName;
    if (targetKeyName.empty()) {
        targetKeyName = !firstTwoPeer.empty() ? firstTwoPeer
                        : others.size() == 1  ? others.front().KeyName
                                              : std::string();
        if (targetKeyName.empty() && !others.empty()) {
            errorText = TranslateKey("MsgChoisirDestinataire");
            return false;
        }
    } else if (const std::optional<TTargetComputer> found = FindTargetComputer(others, targetKeyName)) {
        targetKeyName = found->KeyName;
    } else {
        errorText = FillText(TranslateKey("MsgDestinataireInconnu"), {targetKeyName});
        return false;
    }
    place.TargetKeyName = targetKeyName;
    place.Sequence = sequence ? *sequence : TakeSendSequence();
    // Nobody registered yet: for the first computer to join, which takes this
    // computer's key name, and its unaddressed lanes behind it.
    const bool unaddressed = targetKeyName.empty();
    if (unaddressed || SameComputerName(targetKeyName, firstTwoPeer)) {
        place.EarlierRulesMayRead = true;
        place.Standing = target.Start.Standing ? *target.Start.Standing : standing.get();
        if (place.Standing.Outcome == TTextReadOutcome::trFailed) {
            errorText = place.Standing.ErrorText;
            return false;
        }
        // Under the key name while nothing of ours waits for that computer,
        // or to replace what waits there; behind it otherwise.
        if (target.Replace ||
            (place.Standing.Outcome == TTextReadOutcome::trMissing && !QueuedFor(targetKeyName, true))) {
            place.Lane = keyName;
            return true;
        }
        place.Lane = InboxLane(unaddressed ? keyName : targetKeyName, keyName, place.Sequence);
        return true;
    }
    place.Lane = InboxLane(targetKeyName, keyName, place.Sequence);
    return true;
}

TJobOutcome SendBundle(const TStorageConfig& config, const std::vector<std::string>& paths, TTransferProgress& context,
                       std::string& errorText, int64_t maxBundleSize, TFileList* packed, const TSendTarget& target,
                       TSentTo* sentTo) {
    errorText.clear();
    if (paths.empty()) {
        return TJobOutcome::joNothingToDo;
    }
    // Without its secrets nothing goes: above all, nothing unsealed.
    if (!config.SecretsProblem.empty() || SealingKeyMissing(config)) {
        errorText = !config.SecretsProblem.empty() ? config.SecretsProblem : TranslateKey("MsgCleScellementAbsente");
        return TJobOutcome::joFailed;
    }
    // A passphrase changed (or sealing reset) on the other computer is told
    // here, before anything is sealed under a key the bucket gave up.
    if (CheckKeyFile(config, errorText) != TKeyFileState::ksCurrent) {
        return TJobOutcome::joFailed;
    }
    // One send of this computer's bundle at a time, whichever program runs it.
    std::unique_ptr<TUserLock> sendLock;
    if (!target.Start.LockHeld) {
        sendLock = TakeSendLock([&context] { return context.Cancelled(); });
        if (!sendLock) {
            return TJobOutcome::joCancelled;
        }
    }
    // The files, walked once. A send of the same files that was cut short
    // (killed, cut off, stopped by a shutdown) is taken up from the parts
    // the server holds, under its sequence and key.
    const std::vector<TPackItem> items = CollectPackItems(paths);
    const bool sealing = !config.SealingKeyId.empty();
    const std::optional<TUnfinishedSend> unfinished = LoadUnfinishedSend();
    std::vector<TListedPart> heldParts;
    std::optional<uint64_t> takenUpSequence;
    if (unfinished && MayTakeUp(*unfinished, items, target, sealing)) {
        bool gone = false;
        std::string ignored;
        if (StorageListParts(config, unfinished->ArchiveKey, unfinished->UploadId, heldParts, gone, ignored)) {
            takenUpSequence = unfinished->Sequence;
        }
    }
    // The lane: this computer's key name, or a lane of an inbox.
    TSendPlace place;
    try {
        if (!ChooseSendPlace(config, target, place, errorText, takenUpSequence)) {
            return TJobOutcome::joFailed;
        }
    } catch (const std::exception& e) {
        errorText = e.what(); // a damaged registry, or a sequence that cannot be kept
        return TJobOutcome::joFailed;
    }
    const std::string& keyName = place.Lane;
    const std::string& targetKeyName = place.TargetKeyName;
    const std::string senderKeyName = ThisComputerKeyName();
    const bool underKeyName = keyName == senderKeyName;
    // Every bundle has an archive key of its own: nothing that a reader may be
    // fetching is ever overwritten, and the earlier bundle stays whole until
    // the new manifest names the new archive. Under the key name, the key
    // itself says which send it is and whom it is for; a lane says it already.
    // A program of the earlier rules takes no folder entries; one that cannot
    // open a sealed bundle cannot stumble on them either.
    const bool folderEntries = sealing || !place.EarlierRulesMayRead;
    const bool takingUp = takenUpSequence && place.Lane == unfinished->Lane &&
                          place.TargetKeyName == unfinished->TargetKeyName &&
                          folderEntries == unfinished->FolderEntries;
    // An upload of a send cut short that this one does not take up is never
    // finished: it goes now.
    if (unfinished && !takingUp && !unfinished->UploadId.empty()) {
        std::string ignored;
        (void)StorageAbortMultipartUpload(config, unfinished->ArchiveKey, unfinished->UploadId, ignored);
    }
    const std::string archiveKey = takingUp       ? unfinished->ArchiveKey
                                   : underKeyName ? NewArchiveObjectKey(keyName, place.Sequence, targetKeyName)
                                                  : NewArchiveObjectKey(keyName);

    // Kept from before the archive's first byte goes up until the commit is
    // recorded: a send cut short on the way leaves it for the next start.
    TUnfinishedSend record;
    record.Lane = keyName;
    record.ArchiveKey = archiveKey;
    record.TargetKeyName = targetKeyName;
    record.Sequence = place.Sequence;
    record.AskedTarget = target.KeyName;
    record.Replace = target.Replace;
    record.FolderEntries = folderEntries;
    record.Fingerprint = sealing ? std::string() : SendFingerprint(items, folderEntries);
    record.StartedAt = UtcNow();
    // The archive goes up while it is being packed; whatever does not
    // complete is aborted when `upload` goes, unless it is kept for a send
    // of the same files.
    TArchiveUploadOptions uploadOptions;
    if (takingUp) {
        uploadOptions.PartSize = unfinished->PartSize;
        record.UploadId = unfinished->UploadId;
    }
    record.PartSize = uploadOptions.PartSize;
    uploadOptions.OnStarted = [&record](const std::string& uploadId) {
        record.UploadId = uploadId;
        (void)SaveUnfinishedSend(record);
    };
    // Without its record, a send cut short is swept at the next hourly look.
    (void)SaveUnfinishedSend(record);
    bool keepForResume = false;
    TScopeGuard forgetRecord([&] {
        if (!keepForResume) {
            (void)RemoveUnfinishedSend();
        }
    });
    TArchiveUpload upload(config, archiveKey, context, uploadOptions);
    if (takingUp) {
        upload.Resume(unfinished->UploadId, heldParts);
    }
    // Cut short by the network or by the end of the program, not by the
    // user: the upload stays for a send of the same files.
    const auto keepIfResumable = [&] {
        if (!record.Fingerprint.empty() && (!context.Cancelled() || context.CancelledToResume())) {
            keepForResume = upload.KeepForResume();
        }
    };
    TFileList fileList;
    // The archive is checked by its receiver against the MD5 in the manifest,
    // whose request is signed with its body: the archive's own requests go
    // unsigned, and nothing but the MD5 is computed of it.
    TArchiveDigests digests;
    TBundleOptions options;
    options.MaxArchiveSize = maxBundleSize;
    options.Context = &context;
    options.OnWritten = [&upload](const fs::path& archive, uint64_t written, uint64_t heldFrom, uint64_t heldTo) {
        upload.Written(archive, written, heldFrom, heldTo);
    };
    options.OnRestart = [&upload] { upload.Restart(); };
    std::vector<std::string> emptyFolders;
    options.FolderEntries = folderEntries;
    options.EmptyFolders = &emptyFolders;
    // Sealed, the bucket stores the sealed archive: what goes up, what the
    // manifest's digest and the size limit are of.
    std::unique_ptr<TArchiveSealer> sealer;
    if (!config.SealingKeyId.empty()) {
        sealer = std::make_unique<TArchiveSealer>(
            config.SealingKey, archiveKey, digests.WantSha256,
            [&upload](const fs::path& sealed, uint64_t written, uint64_t heldFrom, uint64_t heldTo) {
                upload.Written(sealed, written, heldFrom, heldTo);
            });
        options.MaxArchiveSize = static_cast<int64_t>(LargestArchiveSizeWithin(static_cast<uint64_t>(maxBundleSize)));
        options.OnWritten = [&sealer](const fs::path& archive, uint64_t written, uint64_t heldFrom, uint64_t heldTo) {
            sealer->Written(archive, written, heldFrom, heldTo);
        };
        options.OnRestart = [&sealer, &upload] { sealer->Restart([&upload] { upload.Restart(); }); };
    }
    fs::path archivePath;
    const auto tooLarge = [&] {
        errorText = FillText(TranslateKey("MsgEnvoiTropGrand"), {FormatByteSize(maxBundleSize)});
        return TJobOutcome::joRefused;
    };
    try {
        // Sealed, the digests are the sealed file's, which the sealer computes.
        archivePath = BuildBundle(items, fileList, sealer ? nullptr : &digests, options);
    } catch (const TArchiveTooLarge&) {
        return tooLarge();
    } catch (const TCancelled&) {
        keepIfResumable();
        return TJobOutcome::joCancelled;
    }
    const TTempFileGuard archive(archivePath);
    if (packed) {
        *packed = fileList;
    }
    auto archiveSize = static_cast<int64_t>(fs::file_size(archive.Path()));
    // Sealed, the manifest carries the archive's header and length, and the
    // bundle's identity and sequence, inside its seal.
    TSealedManifestFields sealed;
    if (sealer) {
        uint64_t sealedSize = 0;
        (void)sealer->Finish(static_cast<uint64_t>(archiveSize), digests, sealedSize);
        sealed.ArchiveHeader = sealer->Header();
        sealed.ArchiveSize = static_cast<uint64_t>(archiveSize);
        sealed.BundleId = RandomBytes(SealedBundleIdBytes);
        sealed.SenderKeyName = senderKeyName;
        sealed.TargetKeyName = targetKeyName;
        sealed.Sequence = place.Sequence;
        archiveSize = static_cast<int64_t>(sealedSize);
    }
    if (archiveSize > maxBundleSize) {
        return tooLarge();
    }
    // A manifest that receivers would refuse to read is not sent at all.
    if (static_cast<int64_t>(
            StoredManifestText(config, keyName, BuildManifest(archiveKey, digests.Md5Hex, fileList), sealed).size()) >
        MaxTextObjectBytes) {
        errorText = FillText(TranslateKey("MsgManifesteTropGrand"), {FormatByteSize(MaxTextObjectBytes)});
        return TJobOutcome::joRefused;
    }
    if (context.Cancelled()) {
        return TJobOutcome::joCancelled;
    }
    const bool uploaded = upload.Finish(static_cast<uint64_t>(archiveSize), digests.Md5Hex, errorText);
    if (context.Cancelled() || !uploaded) {
        keepIfResumable();
        // The object may have been made before the cancel or the failure
        // reached it.
        DropArchive(config, archiveKey);
        if (context.Cancelled()) {
            errorText.clear();
            return TJobOutcome::joCancelled;
        }
        return TJobOutcome::joFailed;
    }

    // The commit: the manifest that names the new archive replaces the old
    // one in one write. The earlier archive is learnt first and goes after.
    // Only this computer writes its key name, under the send lock: a place
    // found free is free still, and a new lane holds nothing yet.
    TJobHttpObserver cancelWithJob(context);
    TManifestRead earlier;
    earlier.Outcome = TTextReadOutcome::trMissing;
    if (underKeyName) {
        earlier = place.Standing.Outcome != TTextReadOutcome::trMissing
                      ? ReadBundleManifest(config, keyName, &cancelWithJob)
                      : place.Standing;
    }
    const TUtcTime uploadedAt = UtcNow();
    const std::string manifest = StoredManifestText(
        config, keyName, BuildManifest(archiveKey, digests.Md5Hex, std::move(fileList), uploadedAt), sealed);
    if (context.Cancelled()) {
        DropArchive(config, archiveKey);
        return TJobOutcome::joCancelled;
    }
    // The record names the new bundle before the commit: whatever happens
    // from here on, no tending of this computer writes the earlier bundle's
    // manifest again over it. A record that cannot be written is removed
    // instead; one that can be neither stops the send.
    const std::optional<TSentBundle> before = LoadSentBundle(keyName);
    TSentBundle sent;
    sent.KeyName = keyName;
    sent.ObjectKey = archiveKey;
    sent.Manifest = manifest;
    sent.UploadedAt = uploadedAt;
    sent.Pending = true;
    sent.TargetKeyName = targetKeyName;
    sent.FolderEntries = options.FolderEntries && !emptyFolders.empty();
    // A replacing send keeps, until it is done, that what it replaces is to
    // go: a withdrawal that fails, or a kill right after the commit, is taken
    // up by the next look.
    sent.WithdrawOlder = target.Replace;
    if (const int error = SaveSentBundle(sent); error != 0 && !RemoveSentBundle(keyName)) {
        DropArchive(config, archiveKey);
        errorText =
            FillText(TranslateKey("MsgEcritureImpossible"), {SentRecordPath(keyName).string(), std::strerror(error)});
        return TJobOutcome::joFailed;
    }
    // From here on the sent record tells what this send may have left.
    (void)RemoveUnfinishedSend();
    // Put back as it stood when the commit did not happen. Should that fail,
    // the pending record stays: it still keeps the earlier bundle from being
    // written again, which is all it must do.
    const auto putBack = [&] { (void)(before ? SaveSentBundle(*before) == 0 : RemoveSentBundle(keyName)); };
    // A retry after an answer lost on the way first looks whether the new
    // archive is still there: gone, a receiver fetched the bundle (the new
    // manifest landed), and writing it again would leave a manifest without
    // its archive.
    bool fetched = false;
    bool firstAttempt = true;
    TObjectRequest put;
    put.Key = ManifestObjectKey(keyName);
    put.StillWanted = [&] {
        if (std::exchange(firstAttempt, false)) {
            return true;
        }
        TObjectStamp stamp;
        std::string ignored;
        fetched = StorageHeadObject(config, archiveKey, stamp, ignored) && !stamp.Exists;
        return !fetched;
    };
    if (!StoragePutText(config, put, manifest, errorText) && !fetched) {
        // Its answer may have been lost after the manifest landed: only a
        // manifest read back as another tells that the commit did not happen.
        const TManifestRead now = ReadBundleManifest(config, keyName);
        if (now.Outcome != TTextReadOutcome::trRead || now.Text != manifest) {
            if (now.Outcome == TTextReadOutcome::trRead || now.Outcome == TTextReadOutcome::trMissing) {
                DropArchive(config, archiveKey);
                putBack();
            }
            return TJobOutcome::joFailed;
        }
    }
    errorText.clear();
    sent.Pending = false;
    sent.Gone = fetched;
    (void)SaveSentBundle(sent);
    // Committed: from here on a cancel changes nothing. The earlier archive,
    // which no manifest names now, goes (or, if this fails, at a later sweep).
    std::vector<std::string> replacedNames;
    AddFileNamesOf(earlier, replacedNames);
    std::vector<std::string> notReplacedNames;
    if (target.Replace) {
        const TWithdrawnBundles withdrawn =
            WithdrawQueuedBefore(config, targetKeyName, place.EarlierRulesMayRead, place.Sequence);
        for (const std::string& name : withdrawn.Names) {
            if (std::find(replacedNames.begin(), replacedNames.end(), name) == replacedNames.end()) {
                replacedNames.push_back(name);
            }
        }
        notReplacedNames = withdrawn.LeftNames;
        if (withdrawn.Complete) {
            sent.WithdrawOlder = false;
            (void)SaveSentBundle(sent);
        }
    }
    if (const std::optional<TInboxLane> lane = ParseInboxLane(keyName); lane && !IsUnaddressedLane(*lane)) {
        RingDoorbell(config, targetKeyName);
    }
    if (sentTo) {
        sentTo->Lane = keyName;
        sentTo->TargetKeyName = targetKeyName;
        sentTo->ReplacedNames = replacedNames;
        sentTo->NotReplacedNames = notReplacedNames;
        if (!options.FolderEntries) {
            sentTo->LeftOutFolders = emptyFolders;
        }
    }
    if (earlier.Outcome == TTextReadOutcome::trRead) {
        const std::optional<std::string> earlierKey = ReadManifest(earlier.Opened.Json).ObjectKey;
        if (earlierKey && *earlierKey != archiveKey && AddressOfBundle(keyName, *earlierKey)) {
            std::string ignored;
            (void)StorageDeleteObjectForGood(config, *earlierKey, ignored, *earlierKey != UploadObjectKey(keyName));
        }
    }
    context.FileDone();
    return TJobOutcome::joDone;
}

} // namespace kestrow
