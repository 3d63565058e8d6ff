#pragma once

#include "bundle/BundleObjects.h"
#include "bundle/Inbox.h"
#include "bundle/RefusalNote.h"
#include "bundle/Send.h"
#include "bundle/TransferProgress.h"
#include "pairing/DevicePairing.h"
#include "storage/StorageConfig.h"
#include "zip/ArchiveExtractor.h"

#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kestrow {

struct TReceiveResult {
    TJobOutcome Outcome = TJobOutcome::joNothingToDo;
    std::string ErrorText;
    std::exception_ptr Error; // an error raised on the way (damaged registry or archive), already in ErrorText
    std::string PeerKeyName;  // where the bundle waited: the sender's key name, or a lane of the inbox (SenderOfLane)
    std::string ManifestId;   // names the manifest handled: the MD5 of its text
    TExtractedItems Items;    // what was placed, when done
    // Done, but the bundle could not be removed from the bucket (it will be
    // at a later poll, and is never placed again): the words to tell once.
    std::string CleanUpError;
    // Refused: why, for the note its sender is left; and whether this
    // computer's sealing key opened its manifest (the note is then sealed).
    TRefusalReason Refusal = TRefusalReason::rrNone;
    std::string StoredManifestId; // the refused bundle, as its note names it (StoredManifestId)
    bool SealedWithOurKey = false;
    // Failed: this computer's disk lacks room that could be made (its words
    // name the free space, which moves from a poll to the next), and the
    // names of the files of the bundle that waits.
    bool DiskFull = false;
    std::vector<std::string> WaitingNames;
    // Failed before any bundle was found: the registry or the peer's manifest
    // could not be read. No receipt failed; the bucket did not answer.
    bool BucketUnread = false;
    // Another bundle may wait for this computer: poll again at once.
    bool MoreWaiting = false;
    // This computer was removed from the registry by another: the note its
    // doorbell holds (who, when, what was withdrawn). It stays out until it
    // joins again.
    std::optional<TRemovalNote> RemovedFromRegistry;
    // The other computers of the registry, as this receive read it; none when it was not read.
    std::optional<std::vector<TTargetComputer>> Computers;
};

// How a receive works beyond its settings and its target.
struct TReceiveOptions {
    // What a received file does to a file of the same name.
    TSameNames SameNames = TSameNames::snReplace;
    // The poller's manifests, so that an unchanged one costs an answer 304.
    TManifestCache* Manifests = nullptr;
    // The poller's inbox: listed only when its doorbell rang (or now and
    // then); without one, at every receive.
    TInboxWatch* Inbox = nullptr;
};

// Says whether the bundle whose manifest has this identity is tried now;
// false leaves it in the bucket until a later poll.
using TBundleGate = std::function<bool(const std::string& manifestId)>;

// The name, in the private temporary folder, of the download of an archive
// whose manifest gives this MD5.
std::string IncomingArchiveName(const std::string& md5);

// Fetches the peer's waiting bundle into the target folder, reporting
// progress through the context. The archive's tail comes first and the plan
// is checked on it (the download's room counted too); the body is then
// unpacked while it lands (refused above the bundle limit), and its files go
// in place all together once its MD5 and every CRC matched, the files they
// replace going to the Trash. A download cut off is taken up at the next
// poll while the bundle is the same. The bundle is remembered as placed
// (TReceiveJournal) before it leaves the bucket: its manifest first, only
// while it is still the one placed (a bundle sent meanwhile stays for the
// next poll), then its archive. A bundle found placed already is only
// removed. A registry or manifest that cannot be read is a failure, never
// "nothing to do". Never throws: an error raised on the way ends the receive
// as failed with the error kept in the result.
TReceiveResult ReceiveBundle(const TStorageConfig& config, const std::string& targetFolder, TTransferProgress& context,
                             const TBundleGate& gate = TBundleGate(),
                             int64_t maxArchiveBytes = MaxBundleSize + ReceivedBundleMargin,
                             const TReceiveOptions& options = TReceiveOptions());

} // namespace kestrow
