#include "bundle/RenamedComputer.h"

#include "bundle/BundleAddress.h"
#include "bundle/BundleObjects.h"
#include "bundle/FormerNames.h"
#include "bundle/Manifest.h"
#include "bundle/RefusalNote.h"
#include "bundle/SentRecord.h"
#include "bundle/Withdrawal.h"
#include "i18n/TextFormat.h"
#include "i18n/Translations.h"
#include "pairing/DevicePairing.h"
#include "storage/BucketListing.h"
#include "storage/MultipartUpload.h"
#include "storage/StorageClient.h"

#include <vector>

namespace kestrow {

namespace {

// Takes away what waits under the old key name; false with the words when
// the bucket could not be read or written.
bool WithdrawBundle(const TStorageConfig& config, const std::string& oldKey, TOldNameCleanup& cleanup) {
    std::string error;
    std::optional<TSentBundle> sent = LoadSentBundle(oldKey);
    const TManifestRead manifest = ReadBundleManifest(config, oldKey);
    if (manifest.Outcome == TTextReadOutcome::trFailed) {
        cleanup.ErrorText = manifest.ErrorText;
        return false;
    }
    std::vector<std::string> archives;
    if (manifest.Outcome != TTextReadOutcome::trMissing) {
        const TManifestView view = ReadManifest(manifest.Opened.Json);
        if (manifest.Opened.Readable() && view.ObjectKey) {
            archives.push_back(*view.ObjectKey);
        }
        // The manifest first: a manifest never stands without its archive.
        switch (DeleteManifestIfUnchanged(config, oldKey, manifest, nullptr, error)) {
        case TDeleteOutcome::dlDeleted:
            break;
        case TDeleteOutcome::dlKept: // a send under the old name wrote another meanwhile
            cleanup.ErrorText = TranslateKey("MsgEnvoiEnCoursRenommage");
            return false;
        case TDeleteOutcome::dlFailed:
            cleanup.ErrorText = error;
            return false;
        }
        cleanup.BundleWithdrawn = true;
    }
    if (sent) {
        archives.push_back(sent->ObjectKey);
    }
    archives.push_back(UploadObjectKey(oldKey));
    // Leftovers of sends under the old name: no send of ours writes there any more.
    const std::string prefix = ArchiveKeyPrefix(oldKey);
    TUtcTime serverNow{};
    std::vector<TListedObject> objects;
    if (!StorageListObjectsUnder(config, prefix, objects, serverNow, error)) {
        cleanup.ErrorText = error;
        return false;
    }
    for (const TListedObject& object : objects) {
        archives.push_back(object.Key);
    }
    for (const std::string& key : archives) {
        if (AddressOfBundle(oldKey, key) && !StorageDeleteObject(config, key, error)) {
            cleanup.ErrorText = error;
            return false;
        }
    }
    std::vector<TListedUpload> uploads;
    if (StorageListMultipartUploads(config, prefix, uploads, serverNow, error)) {
        for (const TListedUpload& upload : uploads) {
            if (IsArchiveKeyOf(oldKey, upload.Key)) {
                (void)StorageAbortMultipartUpload(config, upload.Key, upload.UploadId, error);
            }
        }
    }
    RemoveRefusalNote(config, oldKey);
    if (sent && !sent->Gone) {
        sent->Gone = true;
        (void)SaveSentBundle(*sent);
    }
    // Its bundles queued in inboxes under the old name: no receiver takes one
    // from a computer that is not in the registry.
    std::vector<TInboxLane> lanes;
    if (!ListOwnLanes(config, oldKey, lanes, error)) {
        cleanup.ErrorText = error;
        return false;
    }
    for (const TInboxLane& lane : lanes) {
        TWithdrawnBundles tally;
        WithdrawInto(config, lane.Lane, tally);
        if (tally.Count > 0) {
            cleanup.BundleWithdrawn = true;
            (void)RemoveSentBundle(lane.Lane);
        }
    }
    return true;
}

} // namespace

TOldNameCleanup LeaveOldComputerName(const TStorageConfig& config, const std::string& oldComputerName) {
    TOldNameCleanup cleanup;
    const std::string oldKey = SanitizeKeyName(oldComputerName);
    if (oldKey == ThisComputerKeyName()) {
        cleanup.Done = true;
        return cleanup;
    }
    // What was sent to the old name, and still waits, is this computer's:
    // its receives look for it there a while longer.
    if (!IsThisComputerKeyName(oldKey)) {
        (void)RememberFormerKeyName(oldKey);
    }
    {
        // A send under the old name may be between its archive and its manifest.
        const auto lock = TakeSendLockWithin(std::chrono::seconds(30));
        if (!lock) {
            cleanup.ErrorText = TranslateKey("MsgEnvoiEnCoursRenommage");
            return cleanup;
        }
        if (!WithdrawBundle(config, oldKey, cleanup)) {
            return cleanup;
        }
    }
    if (!IsThisComputerKeyName(oldKey) &&
        !RemoveRegisteredDevice(config, oldComputerName, cleanup.RegistryEntriesRemoved, cleanup.ErrorText)) {
        return cleanup;
    }
    cleanup.Done = true;
    return cleanup;
}

std::string OldNameCleanupText(const TOldNameCleanup& cleanup, const std::string& oldComputerName) {
    std::string text;
    if (cleanup.BundleWithdrawn) {
        text = FillText(TranslateKey("MsgEnvoiRetireRenommage"), {oldComputerName});
    }
    if (cleanup.RegistryEntriesRemoved > 0) {
        text += (text.empty() ? "" : " ") + FillText(TranslateKey("MsgAncienNomRetire"), {oldComputerName});
    }
    if (!cleanup.Done) {
        text += (text.empty() ? "" : " ") +
                FillText(TranslateKey("MsgAncienNomNonNettoye"), {oldComputerName, cleanup.ErrorText});
    }
    return text;
}

} // namespace kestrow
