#include "bundle/Receive.h"

#include "bundle/BundleAddress.h"
#include "bundle/BundleObjects.h"
#include "bundle/Fetch.h"
#include "bundle/FormerNames.h"
#include "bundle/Inbox.h"
#include "bundle/Manifest.h"
#include "bundle/PlacedSequences.h"
#include "bundle/Placing.h"
#include "bundle/ReceiveJournal.h"
#include "bundle/SameNameFiles.h"
#include "bundle/SealedArchive.h"
#include "common/FileBytes.h"
#include "common/FileDigest.h"
#include "common/FileNames.h"
#include "common/ScopeGuard.h"
#include "common/TempFolder.h"
#include "i18n/TextFormat.h"
#include "i18n/Translations.h"
#include "pairing/DevicePairing.h"
#include "seal/PassphraseSetup.h"
#include "seal/SealingKey.h"
#include "storage/StorageClient.h"
#include "zip/ArchiveSource.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <future>
#include <memory>
#include <system_error>
#include <tuple>
#include <unistd.h>

namespace kestrow {

namespace fs = std::filesystem;

namespace {

const char* const DownloadPrefix = "incoming-";
const char* const DownloadSuffix = ".kestrowdownload";

bool IsHexDigest(const std::string& text) {
    return text.size() == 32 && std::all_of(text.begin(), text.end(), [](char c) { return std::isxdigit(c); });
}

// Downloads of other bundles have no use any more: their bundle has gone or
// changed.
void RemoveOtherDownloads(const fs::path& keep) {
    std::error_code ec;
    for (fs::directory_iterator it(keep.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (it->path() != keep && name.rfind(DownloadPrefix, 0) == 0 &&
            name.size() > std::string(DownloadSuffix).size() &&
            name.compare(name.size() - std::string(DownloadSuffix).size(), std::string::npos, DownloadSuffix) == 0) {
            std::error_code ignored;
            fs::remove(it->path(), ignored);
        }
    }
}

// Where else a bundle's manifest may stand: under its sender's key name for
// one taken from a lane of the peer that moves its queue there, in its lane
// for one taken from the key name that names a lane's archive.
std::optional<std::string> MovedCopyPlace(const TBundleAtHand& bundle) {
    if (const std::optional<TInboxLane> lane = ParseInboxLane(bundle.PeerKeyName)) {
        if (bundle.FromPeer) {
            return lane->SenderKeyName;
        }
        return std::nullopt;
    }
    if (const std::optional<TInboxLane> lane = LaneOfArchiveKey(bundle.ObjectKey)) {
        return lane->Lane;
    }
    return std::nullopt;
}

// Removes a placed bundle from the bucket: its manifest first, and only while
// it is still the one placed, then its archive, unless a manifest written
// since names that key again. False with the text of the step that failed.
bool CleanUp(const TStorageConfig& config, const TBundleAtHand& bundle, const std::string& manifestId,
             TReceiveJournal& journal, THttpObserver* observer, std::string& errorText) {
    const TDeleteOutcome manifest =
        DeleteManifestIfUnchanged(config, bundle.PeerKeyName, bundle.Manifest, observer, errorText);
    if (manifest == TDeleteOutcome::dlFailed) {
        return false;
    }
    if (manifest == TDeleteOutcome::dlKept) {
        const TManifestRead now = ReadBundleManifest(config, bundle.PeerKeyName, observer);
        const std::optional<std::string> named =
            now.Outcome == TTextReadOutcome::trRead ? ReadManifest(now.Opened.Json).ObjectKey : std::nullopt;
        if (now.Outcome == TTextReadOutcome::trFailed) {
            errorText = now.ErrorText;
            return false;
        }
        if (named && *named == bundle.ObjectKey) {
            journal.RecordCleanedUp(bundle.PeerKeyName, manifestId);
            return true;
        }
    }
    // A queued bundle that its sender moves under its key name stands in two
    // places for a moment (the move writes the key name, then takes the
    // lane's manifest away): the other copy goes too, while it is the same
    // manifest, before the archive both name.
    if (const std::optional<std::string> other = MovedCopyPlace(bundle)) {
        const TManifestRead copy = ReadBundleManifest(config, *other, observer);
        if (copy.Outcome == TTextReadOutcome::trFailed) {
            errorText = copy.ErrorText;
            return false;
        }
        if (copy.Outcome == TTextReadOutcome::trRead && copy.Text == bundle.Manifest.Text &&
            DeleteManifestIfUnchanged(config, *other, copy, observer, errorText) == TDeleteOutcome::dlFailed) {
            return false;
        }
    }
    if (DeleteArchive(config, bundle.ObjectKey, bundle.ArchiveETag, observer, errorText) == TDeleteOutcome::dlFailed) {
        return false;
    }
    journal.RecordCleanedUp(bundle.PeerKeyName, manifestId);
    return true;
}

// Archives of the peer that the journal knows as placed but not cleaned up,
// and that no manifest names any more: a clean-up cut short between its two
// deletes (a kill, a failure) left them. They go now, by their own key (a
// fixed key only while its ETag is the one downloaded), rather than after the
// sender's next tending and another clean-up.
void CleanUpLeftArchives(const TStorageConfig& config, TReceiveJournal& journal, const std::string& peerKeyName,
                         const std::string& namedKey, THttpObserver* observer) {
    std::vector<TReceivedBundle> left;
    for (const TReceivedBundle& placed : journal.Entries()) {
        if (placed.PeerKeyName == peerKeyName && !placed.CleanedUp && !placed.ObjectKey.empty() &&
            placed.ObjectKey != namedKey && AddressOfBundle(peerKeyName, placed.ObjectKey)) {
            left.push_back(placed);
        }
    }
    for (const TReceivedBundle& placed : left) {
        std::string ignored;
        if (DeleteArchive(config, placed.ObjectKey, placed.ArchiveETag, observer, ignored) !=
            TDeleteOutcome::dlFailed) {
            journal.RecordCleanedUp(placed.PeerKeyName, placed.ManifestId);
        }
    }
}

std::string CleanUpFailureText(const std::string& error) {
    return FillText(TranslateKey("MsgNettoyageEchoue"), {error});
}

// What one lane's receive works with.
struct TLaneWork {
    const TStorageConfig& Config;
    TTransferProgress& Context;
    const TBundleGate& Gate;
    int64_t MaxArchiveBytes;
    const TReceiveOptions& Options;
    TReceiveJournal& Journal;
    TPlacedSequences& Sequences;
    const TPlacedRecords& Records;
    bool ReportFinished;
    const std::function<TReceiveResult(TReceiveResult&)>& EndedWithFinished;
    const fs::path& RealTarget;
    TJobHttpObserver& Observer;
    const TDeviceList& Devices;
    const std::string& Peer; // this computer's peer among the registry's first two
};

// The newest send of the sender that this computer placed, by the journal:
// a bundle of an earlier send is never placed after it.
std::optional<uint64_t> NewestPlacedFrom(const TReceiveJournal& journal, const std::string& senderKeyName) {
    std::optional<uint64_t> newest;
    for (const TReceivedBundle& entry : journal.Entries()) {
        if (!SameComputerName(SenderOfLane(entry.PeerKeyName), senderKeyName)) {
            continue;
        }
        const std::optional<TBundleAddress> address = AddressOfBundle(entry.PeerKeyName, entry.ObjectKey);
        if (address && address->Sequence && (!newest || *newest < *address->Sequence)) {
            newest = address->Sequence;
        }
    }
    return newest;
}

// Whether the newest bundle this computer placed from the sender, in the
// last two hours, was one the sender sent while it was alone in the
// registry: more of that queue may wait in its unaddressed lanes, which
// nothing else announces.
bool NewestPlacedFromWasUnaddressed(const TReceiveJournal& journal, const std::string& senderKeyName, TUtcTime now) {
    const TReceivedBundle* newest = nullptr;
    uint64_t newestSequence = 0;
    for (const TReceivedBundle& entry : journal.Entries()) {
        if (!SameComputerName(SenderOfLane(entry.PeerKeyName), senderKeyName)) {
            continue;
        }
        const std::optional<TBundleAddress> address = AddressOfBundle(entry.PeerKeyName, entry.ObjectKey);
        if (address && address->Sequence && (!newest || newestSequence < *address->Sequence)) {
            newest = &entry;
            newestSequence = *address->Sequence;
        }
    }
    if (!newest || now - newest->PlacedAt > std::chrono::hours(2)) {
        return false;
    }
    const std::optional<TBundleAddress> address = AddressOfBundle(newest->PeerKeyName, newest->ObjectKey);
    return address && address->TargetKeyName.empty();
}

bool FormerNameKept(const std::string& keyName) {
    const std::vector<std::string> former = FormerKeyNames();
    return std::any_of(former.begin(), former.end(),
                       [&](const std::string& name) { return SameComputerName(name, keyName); });
}

// Archives of this computer's inbox that the journal knows as placed but
// not cleaned up, in lanes whose manifest has gone: a clean-up cut short
// between its two deletes.
void CleanUpLeftInboxArchives(const TStorageConfig& config, TReceiveJournal& journal,
                              const std::vector<std::string>& listed, THttpObserver* observer) {
    std::vector<std::string> lanes;
    for (const TReceivedBundle& placed : journal.Entries()) {
        const std::optional<TInboxLane> lane = ParseInboxLane(placed.PeerKeyName);
        if (lane && !placed.CleanedUp &&
            (IsThisComputerKeyName(lane->TargetKeyName) || FormerNameKept(lane->TargetKeyName)) &&
            std::find(listed.begin(), listed.end(), lane->Lane) == listed.end() &&
            std::find(lanes.begin(), lanes.end(), lane->Lane) == lanes.end()) {
            lanes.push_back(lane->Lane);
        }
    }
    for (const std::string& lane : lanes) {
        CleanUpLeftArchives(config, journal, lane, std::string(), observer);
    }
}

// Receives the bundle waiting in one lane: the peer's key name, or a lane of
// this computer's inbox (`result.PeerKeyName`).
TReceiveResult ReceiveLane(TLaneWork& work, TReceiveResult result, std::optional<TManifestRead> preread) {
    const TStorageConfig& config = work.Config;
    TTransferProgress& context = work.Context;
    const TBundleGate& gate = work.Gate;
    const int64_t maxArchiveBytes = work.MaxArchiveBytes;
    const TReceiveOptions& options = work.Options;
    TReceiveJournal& journal = work.Journal;
    TPlacedSequences& sequences = work.Sequences;
    const TPlacedRecords& records = work.Records;
    const bool reportFinished = work.ReportFinished;
    const auto& endedWithFinished = work.EndedWithFinished;
    const fs::path& realTarget = work.RealTarget;
    TJobHttpObserver& cancelWithJob = work.Observer;
    const std::string laneSender = SenderOfLane(result.PeerKeyName);
    const bool inInbox = ParseInboxLane(result.PeerKeyName).has_value();
    std::string error;
    // A bundle replaced while it was being fetched (its archive gone at once)
    // is read again, once.
    for (int pass = 0;; ++pass) {
        TBundleAtHand bundle;
        bundle.PeerKeyName = result.PeerKeyName;
        bundle.Target = realTarget;
        bundle.MaxArchiveBytes = maxArchiveBytes;
        bundle.FromPeer = !work.Peer.empty() && inInbox && SameComputerName(laneSender, work.Peer);
        bundle.Manifest = pass == 0 && preread
                              ? *std::exchange(preread, std::nullopt)
                              : ReadBundleManifest(config, bundle.PeerKeyName, &cancelWithJob, options.Manifests);
        switch (bundle.Manifest.Outcome) {
        case TTextReadOutcome::trRead:
            break;
        case TTextReadOutcome::trMissing: {
            // Nothing waits here: an archive that a clean-up cut short left
            // goes now.
            CleanUpLeftArchives(config, journal, bundle.PeerKeyName, std::string(), &cancelWithJob);
            TReceiveResult ended = Ended(result, TJobOutcome::joNothingToDo);
            return endedWithFinished(ended);
        }
        case TTextReadOutcome::trNotText:
            return Refused(result, TRefusalReason::rrManifest, "Manifeste illisible");
        case TTextReadOutcome::trFailed:
            result.BucketUnread = true;
            return EndedByRequest(result, context, bundle.Manifest.ErrorText);
        }
        result.ManifestId = BundleIdentity(bundle.Manifest.Text, bundle.Manifest.Opened);
        result.StoredManifestId = StoredManifestId(bundle.Manifest);
        const TOpenedManifest& opened = bundle.Manifest.Opened;
        const TManifestView view = ReadManifest(opened.Json);
        const std::string namedKey = opened.Readable() && view.ObjectKey ? *view.ObjectKey : std::string();
        CleanUpLeftArchives(config, journal, bundle.PeerKeyName, namedKey, &cancelWithJob);
        // Whom it is for, by the keys of its objects: a bundle that names
        // another computer is never this computer's, whatever the registry
        // says now; it waits for that computer, or for its sender's look.
        const std::optional<TBundleAddress> address =
            namedKey.empty() ? std::nullopt : AddressOfBundle(bundle.PeerKeyName, namedKey);
        if (address && !IsForThisComputer(*address, work.Devices)) {
            result.ManifestId.clear();
            return Ended(result, TJobOutcome::joNothingToDo);
        }
        // A sealed bundle against the newest one placed from its sender: one
        // that is not newer is never placed, for good.
        const TFreshness freshness =
            opened.Seal == TManifestSeal::msOpened
                ? FreshnessOf(sequences.Find(bundle.PeerKeyName), opened.Sealed.Sequence, HexOf(opened.Sealed.BundleId))
                : TFreshness::fsNewer;

        // Placed already, and left in the bucket by a clean-up that failed
        // or written again by the sender's tending: it is only removed,
        // never placed again.
        // A bundle moved from its lane under its sender's key name (or found
        // in both for a moment) is the same bundle: placed once.
        const TReceivedBundle* placedBefore = journal.Find(bundle.PeerKeyName, result.ManifestId);
        for (const TReceivedBundle& entry : journal.Entries()) {
            if (!placedBefore && entry.ManifestId == result.ManifestId &&
                SameComputerName(SenderOfLane(entry.PeerKeyName), laneSender)) {
                placedBefore = &entry;
            }
        }
        if (freshness == TFreshness::fsPlacedAlready || (placedBefore && freshness == TFreshness::fsNewer)) {
            if (address) {
                bundle.ObjectKey = *view.ObjectKey;
                bundle.ArchiveETag = placedBefore ? placedBefore->ArchiveETag : std::string();
            }
            context.BeginPhase(TJobPhase::jpCleaningUp, 0);
            const bool cleaned =
                bundle.ObjectKey.empty() || CleanUp(config, bundle, result.ManifestId, journal, &cancelWithJob, error);
            if (reportFinished) {
                TReceiveResult ended = Ended(result, TJobOutcome::joDone);
                if (!cleaned && !context.Cancelled()) {
                    ended.CleanUpError = CleanUpFailureText(error);
                }
                return endedWithFinished(ended);
            }
            if (cleaned) {
                return Ended(result, TJobOutcome::joNothingToDo);
            }
            return context.Cancelled() ? Ended(result, TJobOutcome::joCancelled)
                                       : Ended(result, TJobOutcome::joFailed, CleanUpFailureText(error));
        }
        // The finished placing is this receive's news; the bundle sent since
        // is fetched at the next poll.
        if (reportFinished) {
            TReceiveResult ended = Ended(result, TJobOutcome::joNothingToDo);
            return endedWithFinished(ended);
        }
        if (gate && !gate(result.ManifestId)) {
            return Ended(result, TJobOutcome::joNothingToDo);
        }
        // Its sender's bundles arrive in the order sent: one of an earlier
        // send than one placed (a withdrawal that did not happen, a bundle
        // put back) is never placed over it.
        // (A sealed bundle's own sequence, which its seal authenticates, is
        // judged below, in the words of a bundle put back.)
        if (address && address->Sequence && opened.Seal != TManifestSeal::msOpened) {
            if (const std::optional<uint64_t> newest = NewestPlacedFrom(journal, laneSender);
                newest && *address->Sequence <= *newest) {
                return Refused(result, TRefusalReason::rrNone,
                               FillText(TranslateKey("MsgEnvoiPlusAncienQuePlace"), {laneSender}));
            }
        }
        // A passphrase changed (or sealing reset) on the other computer is
        // told, and nothing is judged by a key the bucket gave up.
        if (CheckKeyFile(config, error) != TKeyFileState::ksCurrent) {
            return Ended(result, TJobOutcome::joFailed, error);
        }
        // With a passphrase, only a holder of it places files here; a sealed
        // bundle that does not open is refused whole, before anything is
        // fetched, and stays in the bucket.
        const char* sealRefusal = nullptr;
        TRefusalReason sealReason = TRefusalReason::rrNone;
        switch (opened.Seal) {
        case TManifestSeal::msPlain:
            break;
        case TManifestSeal::msNotSealed:
            sealRefusal = "MsgNonScelleRefuse";
            sealReason = TRefusalReason::rrNotSealed;
            break;
        case TManifestSeal::msEarlierFormat:
            sealRefusal = "MsgScelleAncien";
            sealReason = TRefusalReason::rrEarlierFormat;
            break;
        case TManifestSeal::msOpened:
            break;
        case TManifestSeal::msNoKey:
            sealRefusal = "MsgScellePasDePhrase";
            sealReason = TRefusalReason::rrNoPassphrase;
            break;
        case TManifestSeal::msOtherKey:
            sealRefusal = "MsgScelleAutrePhrase";
            sealReason = TRefusalReason::rrOtherPassphrase;
            break;
        case TManifestSeal::msDamaged:
            sealRefusal = "MsgScelleAbime";
            sealReason = TRefusalReason::rrDamaged;
            break;
        }
        result.SealedWithOurKey = opened.Seal == TManifestSeal::msOpened || opened.Seal == TManifestSeal::msDamaged;
        if (sealRefusal) {
            return Refused(result, sealReason, FillText(TranslateKey(sealRefusal), {laneSender}));
        }
        // Refused without a word to the sender: a bundle the provider put
        // where it was not sent, or put back.
        if (opened.Seal == TManifestSeal::msOpened) {
            // The seal names its target: this computer. One sealed for another
            // (moved here by the provider) is refused before anything is
            // fetched; one sealed before bundles were addressed came only
            // under the peer's key name.
            const std::string& sealedFor = opened.Sealed.TargetKeyName;
            const std::optional<TInboxLane> inLane = ParseInboxLane(result.PeerKeyName);
            const bool unaddressedPlace = !inLane || IsUnaddressedLane(*inLane);
            if (sealedFor.empty() ? !unaddressedPlace : !IsThisComputerNowOrBefore(sealedFor, work.Devices)) {
                return Refused(result, TRefusalReason::rrNone,
                               FillText(TranslateKey("MsgScellePourAutre"),
                                        {laneSender, sealedFor.empty() ? laneSender : sealedFor}));
            }
            // The seal names its sender: the lane's, and never this computer
            // (a registry rewritten to point at this computer's own place).
            const std::string& sender = opened.Sealed.SenderKeyName;
            if (IsThisComputerKeyName(sender)) {
                return Refused(result, TRefusalReason::rrNone,
                               FillText(TranslateKey("MsgScelleParCetOrdinateur"), {laneSender}));
            }
            if (sender != laneSender) {
                return Refused(result, TRefusalReason::rrNone,
                               FillText(TranslateKey("MsgScelleAutreExpediteur"), {laneSender, sender}));
            }
            // A replay, or a superseded bundle restored: kept, and told once.
            if (freshness == TFreshness::fsOlder) {
                return Refused(result, TRefusalReason::rrNone,
                               FillText(TranslateKey("MsgEnvoiAncienRemis"), {laneSender}));
            }
            // Held back that long, it may be one placed here before this
            // computer lost its records: never placed.
            if (SealedTooOld(opened.Sealed.Sequence, UtcNow())) {
                const auto days = std::chrono::duration_cast<std::chrono::hours>(MaxSealedAge).count() / 24;
                return Refused(result, TRefusalReason::rrNone,
                               FillText(TranslateKey("MsgEnvoiTropAncien"), {laneSender, std::to_string(days)}));
            }
        }
        bundle.IsSealed = opened.Seal == TManifestSeal::msOpened;
        bundle.SealingKey = config.SealingKey;
        if (!view.ObjectKey || !view.Md5) {
            return Refused(result, TRefusalReason::rrManifest, "Manifeste illisible");
        }
        bundle.ObjectKey = *view.ObjectKey;
        bundle.Md5 = *view.Md5;
        if (bundle.ObjectKey.empty()) {
            return Refused(result, TRefusalReason::rrManifest, "Manifeste incomplet (ObjectKey manquant)");
        }
        // The key names an object of the bucket, and it used to name the
        // download too: a key that is not a plain file name is refused.
        const std::optional<TInboxLane> keyLane = LaneOfArchiveKey(bundle.ObjectKey);
        if (!inInbox && !keyLane && !IsPlainFileName(bundle.ObjectKey)) {
            return Refused(result, TRefusalReason::rrManifest,
                           "Manifeste refuse (ObjectKey n'est pas un simple nom de fichier)");
        }
        // Its clean-up deletes that key: it must be an archive of the sender's,
        // in its place or in one of its lanes, for this computer.
        if (!address) {
            return Refused(result, TRefusalReason::rrManifest,
                           FillText(TranslateKey("MsgRefusCleEtrangere"), {bundle.ObjectKey, laneSender}));
        }
        // The archive's header, which the sealed manifest carries, must open
        // for the key it names: a manifest put beside another archive does not.
        if (bundle.IsSealed) {
            TStreamKey archiveKey;
            if (TStreamKey::Open(opened.Sealed.ArchiveHeader, TSealedKind::skArchive, config.SealingKey,
                                 bundle.ObjectKey, archiveKey) != TSealOpening::soOpened) {
                return Refused(result, TRefusalReason::rrDamaged,
                               FillText(TranslateKey("MsgScelleAbime"), {laneSender}));
            }
        }

        // The download is named after the digest it must match, so that a
        // download cut off is taken up at the next poll while the bundle is the same.
        bundle.Download = UserTempFolder() / IncomingArchiveName(bundle.Md5);
        RemoveOtherDownloads(bundle.Download);
        TScopeGuard removeDownload([&] {
            if (!bundle.KeepDownload) {
                std::error_code ignored;
                fs::remove(bundle.Download, ignored);
            }
        });
        TReceiveResult ended = FetchAndPlace(config, bundle, context, records, options.SameNames, result);
        if (ended.Outcome != TJobOutcome::joDone) {
            if (bundle.ArchiveMissing && pass == 0 && !context.Cancelled()) {
                continue; // the sender switched bundles: read the manifest again
            }
            return ended;
        }
        bundle.KeepDownload = false;
        NoteKeptNames(ended.Items, realTarget.string());
        if (bundle.IsSealed) {
            std::string ignored; // the local record stands; the next sealed placing writes it again
            (void)KeepPlacedSequencesInBucket(config, sequences, ignored);
        }

        // Placed and remembered: from here on the receive is done whatever
        // happens. The objects go only while the manifest is the one placed
        // (a bundle sent meanwhile stays for the next poll); a clean-up that
        // fails is tried again at the next poll, without placing anything.
        context.BeginPhase(TJobPhase::jpCleaningUp, 0);
        if (!CleanUp(config, bundle, result.ManifestId, journal, &cancelWithJob, error) && !context.Cancelled()) {
            ended.CleanUpError = CleanUpFailureText(error);
        }
        return ended;
    }
}

// A bundle that waits for this computer: where, from whom, and which of its
// sender's sends it is (0: one of an earlier version, which says none).
struct TWaitingHere {
    std::string Place;
    std::string SenderKeyName;
    uint64_t Order = 0;
    std::optional<TManifestRead> Manifest; // read already (the key name's)
    bool Unaddressed = false;              // sent while its sender was alone in the registry
};

TReceiveResult Receive(const TStorageConfig& config, const std::string& targetFolder, TTransferProgress& context,
                       const TBundleGate& gate, int64_t maxArchiveBytes, const TReceiveOptions& options,
                       TReceiveJournal& journal, const std::optional<TFinishedPlacing>& finished,
                       TReceiveResult& result) {
    const bool reportFinished = finished && finished->Placed;
    // Such a placing is recorded in the journal alone: the newest sequence of
    // each peer catches up with it.
    TPlacedSequences sequences = TPlacedSequences::Load();
    sequences.NoteJournal(journal);
    const TPlacedRecords records{journal, sequences};
    const std::function<TReceiveResult(TReceiveResult&)> endedWithFinished = [&](TReceiveResult& ended) {
        if (reportFinished) {
            ended.Outcome = TJobOutcome::joDone;
            ended.PeerKeyName = finished->Owner.PeerKeyName;
            ended.Items = finished->Items;
            ended.ManifestId = finished->Owner.ManifestId;
        }
        return ended;
    };

    // Without its keys this computer cannot tell a bundle it may place.
    if (!config.SecretsProblem.empty() || SealingKeyMissing(config)) {
        return Ended(result, TJobOutcome::joFailed,
                     !config.SecretsProblem.empty() ? config.SecretsProblem : TranslateKey("MsgCleScellementAbsente"));
    }
    std::string error;
    // A computer set up again takes back the record it kept in the bucket:
    // what it placed before stays placed once.
    if (!RecoverPlacedSequences(config, sequences, error)) {
        result.BucketUnread = true;
        return EndedByRequest(result, context, error);
    }
    TJobHttpObserver cancelWithJob(context);
    // The registry, the doorbell (and the inbox's listing, when it rang) and
    // the manifest under the key name of the peer found last go together: a
    // poll waits for one round trip, not three.
    TInboxWatch* watch = options.Inbox;
    const std::string thisKeyName = ThisComputerKeyName();
    if (watch) {
        TakeUpInboxWatch(config, thisKeyName, *watch);
    }
    const std::string guessedPeer = watch ? watch->Peer : std::string();
    std::vector<TInboxLane> inbox;
    std::string inboxError;
    std::future<bool> inboxLook =
        std::async(std::launch::async, [&] { return LookIntoInbox(config, thisKeyName, watch, inbox, inboxError); });
    std::future<TManifestRead> guessedRead;
    if (!guessedPeer.empty()) {
        guessedRead = std::async(std::launch::async, [&] {
            return ReadBundleManifest(config, guessedPeer, &cancelWithJob, options.Manifests);
        });
    }
    TDeviceList devices;
    const bool registryRead = ReadRegisteredDevices(config, devices, error);
    const bool inboxLooked = inboxLook.get();
    std::optional<TManifestRead> peerRead;
    if (guessedRead.valid()) {
        peerRead = guessedRead.get();
    }
    if (!registryRead) {
        result.BucketUnread = true;
        return EndedByRequest(result, context, error);
    }
    NoteRegistration(config, devices);
    result.Computers = OtherComputers(devices);
    if (!PeerKeyNameIn(devices, result.PeerKeyName, error)) {
        return Ended(result, TJobOutcome::joFailed, error);
    }
    // Read under the wrong name: the registry names another peer now.
    if (result.PeerKeyName != guessedPeer) {
        peerRead.reset();
        if (watch) {
            watch->Peer = result.PeerKeyName;
            KeepInboxWatch(*watch);
        }
    }
    if (!inboxLooked) {
        result.BucketUnread = true;
        return EndedByRequest(result, context, inboxError);
    }
    // What was sent to this computer under a name it had before a rename
    // reaches it still.
    for (const std::string& former : FormerKeyNamesIn(devices)) {
        std::vector<TInboxLane> lanes;
        if (!ListInbox(config, former, lanes, error)) {
            result.BucketUnread = true;
            return EndedByRequest(result, context, error);
        }
        inbox.insert(inbox.end(), lanes.begin(), lanes.end());
    }
    // A computer removed from the registry is told, and stays out until it
    // joins again; one whose registration another computer's write dropped
    // is registered again: a sender finds it from the registry.
    if (options.Inbox && options.Inbox->RemovalNote && !IsThisComputerListed(devices)) {
        result.RemovedFromRegistry = options.Inbox->RemovalNote;
    } else {
        std::string unregistered;
        (void)RegisterThisComputerIfRoom(config, devices, unregistered);
    }
    // The target as it really is, links on the way resolved: the placing's
    // record and the Trash then know where its files are.
    std::error_code ec;
    fs::path realTarget = fs::weakly_canonical(fs::absolute(fs::path(targetFolder)), ec);
    if (ec) {
        realTarget = fs::path(targetFolder);
    }
    // What waits for this computer, and from whom: the peer's bundle under
    // its key name (when it is for this computer), the lanes of its inbox,
    // and the lanes the peer queued while it was alone in the registry.
    std::vector<TWaitingHere> waiting;
    const std::string& peer = result.PeerKeyName;
    const auto readKeyName = [&] {
        waiting.erase(std::remove_if(waiting.begin(), waiting.end(),
                                     [&](const TWaitingHere& here) { return here.Place == peer; }),
                      waiting.end());
        // The first read is the one made with the registry's.
        TManifestRead read = peerRead ? std::move(*std::exchange(peerRead, std::nullopt))
                                      : ReadBundleManifest(config, peer, &cancelWithJob, options.Manifests);
        if (read.Outcome == TTextReadOutcome::trFailed) {
            error = read.ErrorText;
            return false;
        }
        if (read.Outcome == TTextReadOutcome::trMissing) {
            // An archive that a clean-up cut short left goes now.
            CleanUpLeftArchives(config, journal, peer, std::string(), &cancelWithJob);
            return true;
        }
        TWaitingHere here{peer, peer, 0, std::move(read)};
        const TManifestView view = ReadManifest(here.Manifest->Opened.Json);
        if (here.Manifest->Opened.Readable() && view.ObjectKey) {
            if (const std::optional<TBundleAddress> address = AddressOfBundle(peer, *view.ObjectKey)) {
                // Named for another computer: never this one's.
                if (!IsForThisComputer(*address, devices)) {
                    return true;
                }
                here.Order = address->Sequence.value_or(0);
                here.Unaddressed = address->TargetKeyName.empty() && address->Sequence.has_value();
            }
        }
        waiting.push_back(std::move(here));
        return true;
    };
    if (!peer.empty() && !readKeyName()) {
        result.BucketUnread = true;
        return EndedByRequest(result, context, error);
    }
    // Only a computer of the registry sends here: anything else in the
    // inbox is left to its own expiry.
    const std::vector<TTargetComputer> senders = OtherComputers(devices);
    std::vector<std::string> listed;
    for (const TInboxLane& lane : inbox) {
        if (FindTargetComputer(senders, lane.SenderKeyName)) {
            waiting.push_back({lane.Lane, lane.SenderKeyName, lane.Order, std::nullopt});
            listed.push_back(lane.Lane);
        }
    }
    // The peer's bundles come in the order it sent them, wherever they wait.
    // While one of them is queued (its bundle under the key name was sent
    // while it was alone, or one waits in this computer's inbox, or the last
    // one placed from it was sent while it was alone), older ones
    // may wait in its unaddressed lanes, or be moved under its key name right
    // now: those lanes are listed first, then the key name read again (a
    // move writes the key name, then deletes the lane), so that none is
    // missed and placed after a newer one.
    const bool queuedFromPeer =
        !peer.empty() && (std::any_of(waiting.begin(), waiting.end(),
                                      [&](const TWaitingHere& here) {
                                          return here.Place == peer ? here.Unaddressed
                                                                    : SameComputerName(here.SenderKeyName, peer);
                                      }) ||
                          NewestPlacedFromWasUnaddressed(journal, peer, UtcNow()));
    if (queuedFromPeer) {
        std::vector<TInboxLane> unaddressed;
        if (!ListUnaddressedLanes(config, peer, unaddressed, error) || !readKeyName()) {
            result.BucketUnread = true;
            return EndedByRequest(result, context, error);
        }
        for (const TInboxLane& lane : unaddressed) {
            waiting.push_back({lane.Lane, lane.SenderKeyName, lane.Order, std::nullopt});
            listed.push_back(lane.Lane);
        }
    }
    CleanUpLeftInboxArchives(config, journal, listed, &cancelWithJob);
    // The peer first, then the other senders by key name; each sender's
    // oldest first (a bundle of an earlier version, which says no order,
    // before the rest).
    // A bundle found both in its lane and moved under the key name is taken
    // from the key name, which the move wrote first.
    std::stable_sort(waiting.begin(), waiting.end(), [&](const TWaitingHere& a, const TWaitingHere& b) {
        const bool aPeer = SameComputerName(a.SenderKeyName, peer);
        const bool bPeer = SameComputerName(b.SenderKeyName, peer);
        const bool aLane = a.Place != peer;
        const bool bLane = b.Place != peer;
        return std::tie(bPeer, a.SenderKeyName, a.Order, aLane) < std::tie(aPeer, b.SenderKeyName, b.Order, bLane);
    });
    TLaneWork work{config,         context,           gate,       maxArchiveBytes, options, journal, sequences, records,
                   reportFinished, endedWithFinished, realTarget, cancelWithJob,   devices, peer};
    // A bundle that waits but is not tried now (one refused before, whose
    // time has not come) is what the poll reports when nothing else is done.
    std::optional<TReceiveResult> notTried;
    // A sender one of whose bundles vanished between the listing and its
    // read (moved under its key name, say) is looked at again at the next
    // poll, which follows at once: none of its later bundles goes first.
    std::vector<std::string> stalled;
    for (size_t i = 0; i < waiting.size(); ++i) {
        if (std::find(stalled.begin(), stalled.end(), waiting[i].SenderKeyName) != stalled.end()) {
            continue;
        }
        TReceiveResult laneResult = result;
        laneResult.PeerKeyName = waiting[i].Place;
        TReceiveResult ended = ReceiveLane(work, laneResult, std::move(waiting[i].Manifest));
        if (ended.Outcome == TJobOutcome::joNothingToDo && !reportFinished) {
            if (!ended.ManifestId.empty() && !notTried) {
                notTried = ended;
            } else if (ended.ManifestId.empty() && waiting[i].Place != peer) {
                stalled.push_back(waiting[i].SenderKeyName);
            }
            continue;
        }
        ended.MoreWaiting = i + 1 < waiting.size();
        return ended;
    }
    if (notTried) {
        notTried->MoreWaiting = !stalled.empty();
        return *notTried;
    }
    if (!stalled.empty()) {
        TReceiveResult ended = Ended(result, TJobOutcome::joNothingToDo);
        ended.MoreWaiting = true;
        return endedWithFinished(ended);
    }
    // Nothing waits: a download kept for a bundle that has gone is void.
    RemoveOtherDownloads(UserTempFolder() / DownloadPrefix);
    TReceiveResult ended = Ended(result, TJobOutcome::joNothingToDo);
    return endedWithFinished(ended);
}

} // namespace

std::string IncomingArchiveName(const std::string& md5) {
    std::string digest = IsHexDigest(md5) ? md5 : Md5Hex(md5);
    std::transform(digest.begin(), digest.end(), digest.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return DownloadPrefix + digest + DownloadSuffix;
}

TReceiveResult ReceiveBundle(const TStorageConfig& config, const std::string& targetFolder, TTransferProgress& context,
                             const TBundleGate& gate, int64_t maxArchiveBytes, const TReceiveOptions& options) {
    TReceiveResult result;
    std::optional<TFinishedPlacing> finished;
    TReceiveResult ended;
    try {
        // A placing that a killed run left is finished before anything else:
        // forward when every file can still go, else taken back out. One that
        // went forward is this receive's news (its clean-up follows).
        TReceiveJournal journal = TReceiveJournal::Load();
        try {
            finished = FinishInterruptedPlacing(journal);
        } catch (const TPlacingUnreachable& unreachable) {
            return Ended(result, TJobOutcome::joFailed,
                         FillText(TranslateKey("MsgPlacementInjoignable"), {unreachable.Root().string()}));
        }
        ended = Receive(config, targetFolder, context, gate, maxArchiveBytes, options, journal, finished, result);
    } catch (const TCancelled&) {
        ended = Ended(result, TJobOutcome::joCancelled);
    } catch (const std::exception& e) {
        result.Error = std::current_exception();
        ended = Ended(result, TJobOutcome::joFailed, e.what());
    }
    // Files that a finished placing put in place are this receive's news
    // whatever fails after it (the registry unreadable, say): told now, or
    // never, since the next poll finds nothing left to finish. The bundle
    // they came from then stays in the bucket until a poll removes it.
    if (finished && finished->Placed && ended.Outcome != TJobOutcome::joDone) {
        const std::string failure = ended.Outcome == TJobOutcome::joFailed ? ended.ErrorText : std::string();
        ended = Ended(TReceiveResult(), TJobOutcome::joDone);
        ended.PeerKeyName = finished->Owner.PeerKeyName;
        ended.ManifestId = finished->Owner.ManifestId;
        ended.Items = finished->Items;
        if (!failure.empty()) {
            ended.CleanUpError = CleanUpFailureText(failure);
        }
    }
    return ended;
}

} // namespace kestrow
