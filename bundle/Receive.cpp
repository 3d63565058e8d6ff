#include "bundle/Receive.h"

#include "bundle/BundleObjects.h"
#include "bundle/Fetch.h"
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
#include <memory>
#include <system_error>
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
            placed.ObjectKey != namedKey && IsArchiveKeyOf(peerKeyName, placed.ObjectKey)) {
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
};

// Archives of this computer's inbox that the journal knows as placed but
// not cleaned up, in lanes whose manifest has gone: a clean-up cut short
// between its two deletes.
void CleanUpLeftInboxArchives(const TStorageConfig& config, TReceiveJournal& journal,
                              const std::vector<std::string>& listed, THttpObserver* observer) {
    std::vector<std::string> lanes;
    for (const TReceivedBundle& placed : journal.Entries()) {
        const std::optional<TInboxLane> lane = ParseInboxLane(placed.PeerKeyName);
        if (lane && !placed.CleanedUp && IsThisComputerKeyName(lane->TargetKeyName) &&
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
TReceiveResult ReceiveLane(TLaneWork& work, TReceiveResult result) {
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
        bundle.Manifest = ReadBundleManifest(config, bundle.PeerKeyName, &cancelWithJob, options.Manifests);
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
            if (opened.Readable() && view.ObjectKey && IsArchiveOfPlace(bundle.PeerKeyName, *view.ObjectKey)) {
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
            if (sealedFor.empty() ? inInbox : !IsThisComputerKeyName(sealedFor)) {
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
        // in its place or in one of its lanes to this computer.
        if (!IsArchiveOfPlace(bundle.PeerKeyName, bundle.ObjectKey) ||
            (keyLane && !IsThisComputerKeyName(keyLane->TargetKeyName))) {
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
    TDeviceList devices;
    if (!ReadRegisteredDevices(config, devices, error)) {
        result.BucketUnread = true;
        return EndedByRequest(result, context, error);
    }
    result.Computers = OtherComputers(devices);
    if (!PeerKeyNameIn(devices, result.PeerKeyName, error)) {
        return Ended(result, TJobOutcome::joFailed, error);
    }
    // A registration that another computer's write dropped is made again:
    // a sender finds this computer from the registry.
    std::string unregistered;
    (void)RegisterThisComputerIfRoom(config, devices, unregistered);
    TJobHttpObserver cancelWithJob(context);
    // The target as it really is, links on the way resolved: the placing's
    // record and the Trash then know where its files are.
    std::error_code ec;
    fs::path realTarget = fs::weakly_canonical(fs::absolute(fs::path(targetFolder)), ec);
    if (ec) {
        realTarget = fs::path(targetFolder);
    }
    // What waits for this computer: the peer's bundle under its key name
    // first, then the lanes of its inbox, each sender's oldest first. One
    // bundle is taken at a time; the caller polls again when more waits.
    std::vector<std::string> lanes;
    if (!result.PeerKeyName.empty()) {
        lanes.push_back(result.PeerKeyName);
    }
    std::vector<TInboxLane> inbox;
    if (!LookIntoInbox(config, ThisComputerKeyName(), options.Inbox, inbox, error)) {
        result.BucketUnread = true;
        return EndedByRequest(result, context, error);
    }
    // Only a computer of the registry sends here: anything else in the
    // inbox is left to its own expiry.
    const std::vector<TTargetComputer> senders = OtherComputers(devices);
    for (const TInboxLane& lane : inbox) {
        if (FindTargetComputer(senders, lane.SenderKeyName)) {
            lanes.push_back(lane.Lane);
        }
    }
    CleanUpLeftInboxArchives(config, journal, lanes, &cancelWithJob);
    TLaneWork work{config,    context, gate,           maxArchiveBytes,   options,    journal,
                   sequences, records, reportFinished, endedWithFinished, realTarget, cancelWithJob};
    // A bundle that waits but is not tried now (one refused before, whose
    // time has not come) is what the poll reports when nothing else is done.
    std::optional<TReceiveResult> notTried;
    for (size_t i = 0; i < lanes.size(); ++i) {
        TReceiveResult laneResult = result;
        laneResult.PeerKeyName = lanes[i];
        TReceiveResult ended = ReceiveLane(work, laneResult);
        if (ended.Outcome == TJobOutcome::joNothingToDo && !reportFinished) {
            if (!ended.ManifestId.empty() && !notTried) {
                notTried = ended;
            }
            continue;
        }
        ended.MoreWaiting = i + 1 < lanes.size();
        return ended;
    }
    if (notTried) {
        return *notTried;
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
