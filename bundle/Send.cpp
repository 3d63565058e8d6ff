#include "bundle/Send.h"

#include "bundle/ArchiveSealer.h"
#include "bundle/ArchiveUpload.h"
#include "bundle/BundleObjects.h"
#include "bundle/Inbox.h"
#include "bundle/SendSequence.h"
#include "bundle/SentRecord.h"
#include "common/ScopeGuard.h"
#include "i18n/TextFormat.h"
#include "i18n/Translations.h"
#include "pairing/DevicePairing.h"
#include "seal/PassphraseSetup.h"
#include "seal/SealedStream.h"
#include "seal/SealingKey.h"
#include "seal/SizeClasses.h"
#include "storage/BucketVersions.h"
#include "storage/S3Request.h"
#include "storage/StorageClient.h"

#include <algorithm>
#include <cstring>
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

// The names of the files a waiting bundle carries, as its manifest lists them.
void AddNamesOf(const TManifestRead& manifest, std::vector<std::string>& names) {
    if (manifest.Outcome != TTextReadOutcome::trRead) {
        return;
    }
    for (const std::string& path : ReadManifest(manifest.Opened.Json).Paths) {
        const std::string name = fs::path(path).filename().string();
        if (!name.empty() && std::find(names.begin(), names.end(), name) == names.end()) {
            names.push_back(name);
        }
    }
}

// This computer's lanes in the target's inbox whose manifests stand.
bool OwnLanesFor(const TStorageConfig& config, const std::string& targetKeyName, std::vector<TInboxLane>& own,
                 std::string& errorText) {
    std::vector<TInboxLane> lanes;
    if (!ListInbox(config, targetKeyName, lanes, errorText)) {
        return false;
    }
    own.clear();
    for (const TInboxLane& lane : lanes) {
        if (IsThisComputerKeyName(lane.SenderKeyName)) {
            own.push_back(lane);
        }
    }
    return true;
}

// Takes this computer's waiting bundles for the target out of its inbox,
// each only while its manifest is the one read, and notes their files.
void WithdrawLanes(const TStorageConfig& config, const std::vector<TInboxLane>& lanes,
                   std::vector<std::string>& names) {
    for (const TInboxLane& lane : lanes) {
        // One fetched meanwhile was not replaced.
        if (const std::optional<TManifestRead> withdrawn = WithdrawBundle(config, lane.Lane)) {
            AddNamesOf(*withdrawn, names);
            (void)RemoveSentBundle(lane.Lane);
        }
    }
}

} // namespace

bool ChooseSendLane(const TStorageConfig& config, const TSendTarget& target, std::string& lane,
                    std::string& targetKeyName, std::string& errorText) {
    const std::string keyName = ThisComputerKeyName();
    TDeviceList devices;
    if (!ReadRegisteredDevices(config, devices, errorText)) {
        return false;
    }
    std::string peer;
    if (!PeerKeyNameIn(devices, peer, errorText)) {
        return false;
    }
    const std::vector<TTargetComputer> others = OtherComputers(devices);
    targetKeyName = target.KeyName;
    if (targetKeyName.empty()) {
        targetKeyName = !peer.empty() ? peer : others.size() == 1 ? others.front().KeyName : std::string();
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
    // Nobody registered yet: under this computer's key name, where the first
    // computer to join looks.
    if (targetKeyName.empty()) {
        lane = keyName;
        return true;
    }
    if (SameComputerName(targetKeyName, peer)) {
        std::vector<TInboxLane> waiting;
        if (!OwnLanesFor(config, targetKeyName, waiting, errorText)) {
            return false;
        }
        const TManifestRead standing = ReadBundleManifest(config, keyName);
        if (standing.Outcome == TTextReadOutcome::trFailed) {
            errorText = standing.ErrorText;
            return false;
        }
        // Under the key name while nothing of ours waits for the peer, or to
        // replace what waits there; behind it, in the inbox, otherwise.
        if (target.Replace || (standing.Outcome == TTextReadOutcome::trMissing && waiting.empty())) {
            lane = keyName;
            return true;
        }
    }
    lane = InboxLane(targetKeyName, keyName, TakeSendSequence());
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
    const auto sendLock = TakeSendLock([&context] { return context.Cancelled(); });
    if (!sendLock) {
        return TJobOutcome::joCancelled;
    }
    // The lane: this computer's key name, or a lane of the target's inbox.
    std::string keyName;
    std::string targetKeyName;
    try {
        if (!ChooseSendLane(config, target, keyName, targetKeyName, errorText)) {
            return TJobOutcome::joFailed;
        }
    } catch (const std::exception& e) {
        errorText = e.what(); // a damaged registry, or a sequence that cannot be kept
        return TJobOutcome::joFailed;
    }
    const std::string senderKeyName = ThisComputerKeyName();
    // Every bundle has an archive key of its own: nothing that a reader may be
    // fetching is ever overwritten, and the earlier bundle stays whole until
    // the new manifest names the new archive.
    const std::string archiveKey = NewArchiveObjectKey(keyName);

    // The archive goes up while it is being packed; whatever does not
    // complete is aborted when `upload` goes.
    TArchiveUpload upload(config, archiveKey, context);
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
        archivePath = BuildBundle(paths, fileList, sealer ? nullptr : &digests, options);
    } catch (const TArchiveTooLarge&) {
        return tooLarge();
    } catch (const TCancelled&) {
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
        sealed.Sequence = TakeSendSequence();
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
    TJobHttpObserver cancelWithJob(context);
    const TManifestRead earlier = ReadBundleManifest(config, keyName, &cancelWithJob);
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
    if (const int error = SaveSentBundle(sent); error != 0 && !RemoveSentBundle(keyName)) {
        DropArchive(config, archiveKey);
        errorText =
            FillText(TranslateKey("MsgEcritureImpossible"), {SentRecordPath(keyName).string(), std::strerror(error)});
        return TJobOutcome::joFailed;
    }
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
    AddNamesOf(earlier, replacedNames);
    if (target.Replace && !targetKeyName.empty()) {
        std::vector<TInboxLane> waiting;
        std::string ignored;
        if (OwnLanesFor(config, targetKeyName, waiting, ignored)) {
            waiting.erase(std::remove_if(waiting.begin(), waiting.end(),
                                         [&](const TInboxLane& lane) { return lane.Lane == keyName; }),
                          waiting.end());
            WithdrawLanes(config, waiting, replacedNames);
        }
    }
    if (ParseInboxLane(keyName)) {
        RingDoorbell(config, targetKeyName);
    }
    if (sentTo) {
        sentTo->Lane = keyName;
        sentTo->TargetKeyName = targetKeyName;
        sentTo->ReplacedNames = replacedNames;
    }
    if (earlier.Outcome == TTextReadOutcome::trRead) {
        const std::optional<std::string> earlierKey = ReadManifest(earlier.Opened.Json).ObjectKey;
        if (earlierKey && *earlierKey != archiveKey && IsArchiveKeyOf(keyName, *earlierKey)) {
            std::string ignored;
            (void)StorageDeleteObjectForGood(config, *earlierKey, ignored, *earlierKey != UploadObjectKey(keyName));
        }
    }
    context.FileDone();
    return TJobOutcome::joDone;
}

} // namespace kestrow
