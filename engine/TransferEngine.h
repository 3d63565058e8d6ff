#pragma once

#include "bundle/BundleObjects.h"
#include "bundle/Inbox.h"
#include "bundle/Packing.h"
#include "bundle/Send.h"
#include "engine/JobContext.h"
#include "pairing/DevicePairing.h"
#include "storage/StorageConfig.h"
#include "zip/ArchiveExtractor.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kestrow {

// How a job ended, as the engine reports it.
struct TJobReport {
    TJobOutcome Outcome = TJobOutcome::joNothingToDo;
    std::string ErrorText;
    // The same failure was reported for the same bundle (or, for a fault of
    // the network or the registry, at the previous poll): the user was told.
    bool AlreadyReported = false;
    std::string PeerKeyName;   // a receive: the sender; a send: the computer it is for
    bool NothingWaits = false; // a receive: the bucket answered that no bundle waits
    bool BucketUnread = false; // a receive that failed: the bucket could not be read, no bundle was at hand
    TExtractedItems Items;     // a receive: what was placed
    // A receive that placed its bundle but could not remove it from the
    // bucket: told once; later polls only try the removal again.
    std::string CleanUpError;
    // A receipt that is a text sent as a note (TextNote): the text.
    std::optional<std::string> Note;
    // A send: the top-level names of what it sent.
    std::vector<std::string> SentNames;
    // A send that went: when its manifest was written, and the identity that
    // a refusal note gives it (StoredManifestId).
    std::optional<TUtcTime> UploadedAt;
    std::string SentBundleId;
    std::string SentLane; // a send that went: the key name or inbox lane it waits under
    // A send that went: the files of the waiting bundles it replaced, of
    // those it was to replace that still wait, and the empty folders it left
    // out for a computer that may take files only.
    std::vector<std::string> ReplacedNames;
    std::vector<std::string> NotReplacedNames;
    std::vector<std::string> LeftOutFolders;
    // A receive or a registration: this computer had been removed from the
    // registry by another (told once); a registration joined again.
    std::optional<TRemovalNote> RemovedFromRegistry;
    // A look: sends of this computer withdrawn with the computer they were
    // for, in words.
    std::vector<std::string> WithdrawnTexts;
    // A receive: another bundle may wait; the engine polls again at once.
    bool MoreWaiting = false;
    // A receive of files from a drop's page (engine/DropPoll): no computer
    // sent them; a refusal's words are in ErrorText.
    bool FromPhone = false;
    // A receive that read the registry: its other computers.
    std::optional<std::vector<TTargetComputer>> Computers;
};

struct TEngineEvent {
    enum class TType { etQueued, etStarted, etProgress, etFinished };
    TType Type = TType::etQueued;
    uint64_t JobId = 0;
    TJobKind Kind = TJobKind::jkSend;
    TJobProgress Progress;   // etStarted and etProgress
    TJobReport Report;       // etFinished
    size_t SendsWaiting = 0; // sends queued behind the running job, once this event is seen
};

struct TEngineOptions {
    int64_t MaxBundleSize = kestrow::MaxBundleSize; // what is sent, and (with a margin) received
    // The clock of the receive back-off; tests move it on.
    std::function<std::chrono::steady_clock::time_point()> Clock = [] { return std::chrono::steady_clock::now(); };
    // Sends and receipts go into the history of transfers.
    bool KeepHistory = true;
};

// When a refused bundle is tried again: about 30 s, 2 min, 10 min, then every
// 30 min, and at once when its manifest changes.
std::chrono::seconds RetryDelayAfter(int failures);

// One worker thread that runs one job at a time, in the order asked: a send,
// a receive poll, an expiry purge, a registration. Each job reports its start,
// its progress and its end to the listener, on the worker thread; each can be
// cancelled at any moment and stops within a second. A receive or purge asked
// for while one already waits is not queued twice. A bundle refused at a
// receive (damaged, refused by the checks, digest differs) stays in the
// bucket and is tried again with a growing delay; its failure is reported
// once, not at every poll. Each send, and each receive that found a bundle,
// is recorded in the history of transfers before its end is reported.
class TTransferEngine {
public:
    using TListener = std::function<void(const TEngineEvent&)>;

    explicit TTransferEngine(TListener listener, TEngineOptions options = TEngineOptions());
    // Cancels the running job as the program ends (a send leaves what it
    // uploaded), drops the waiting ones and stops the worker.
    ~TTransferEngine();
    TTransferEngine(const TTransferEngine&) = delete;
    TTransferEngine& operator=(const TTransferEngine&) = delete;

    // Each returns the job's identifier, or 0 when an equal job already waits.
    uint64_t QueueSend(const TStorageConfig& config, std::vector<std::string> paths, TSendTarget target = {});
    // Sends the text as a note: one .txt file named for what it holds
    // (TextNote), written in the private temporary folder and removed once sent.
    uint64_t QueueSendText(const TStorageConfig& config, std::string text, TSendTarget target = {});
    uint64_t QueueReceive(const TStorageConfig& config, std::string targetFolder);
    uint64_t QueuePurge(const TStorageConfig& config);
    uint64_t QueueTend(const TStorageConfig& config);
    uint64_t QueueRegister(const TStorageConfig& config, TChooseDeviceToRemove chooseDeviceToRemove);

    // Cancels the job, running or waiting; false when there is no such job.
    // With toResume, the program ends rather than its user asking: a send
    // leaves what it uploaded for a send of the same files to take up.
    bool Cancel(uint64_t jobId, bool toResume = false);
    // Cancels the running job, if any.
    void CancelRunning();

    // Idle: no job runs or waits, and the end of each has been told to the
    // listener.
    bool IsIdle() const;
    void WaitUntilIdle() const;
    // The running job's identifier and kind, or 0.
    uint64_t RunningJob(TJobKind* kind = nullptr) const;

private:
    struct TJob;
    struct TBundleMemory {
        TStorageConfig Config; // the settings it was refused under: new ones try it at once
        std::string ManifestId;
        int Failures = 0;
        std::chrono::steady_clock::time_point NextTry{};
        std::string ReportedError; // of this bundle: its reason, else its words
    };

    uint64_t Queue(std::unique_ptr<TJob> job);
    void Run();
    TJobReport RunJob(TJob& job);
    TUtcTime EngineNow() const;
    TJobReport RunSend(TJob& job);
    TJobReport RunReceive(TJob& job);
    void Remember(const TJob& job, const TJobReport& report);
    void Emit(TEngineEvent event);
    void EmitEnd(TEngineEvent event);
    bool IsIdleLocked() const;
    size_t SendsWaitingLocked() const;

    TListener FListener;
    TEngineOptions FOptions;
    // Where both clocks stood when the engine started (after its options).
    TUtcTime FUtcAtStart = UtcNow();
    std::chrono::steady_clock::time_point FClockAtStart = FOptions.Clock();
    // Expired shares are swept at a tend and at the first purge of each hour:
    // a link's file outlives it by an hour at most, for 24 listings a day.
    mutable std::mutex FMutex;
    mutable std::condition_variable FChanged;
    std::deque<std::unique_ptr<TJob>> FWaiting;
    std::unique_ptr<TJob> FRunning;
    int FEndsUntold = 0; // jobs gone from the queue whose end the listener has not yet been given
    uint64_t FNextId = 1;
    bool FStopping = false;
    TBundleMemory FRefused;    // the worker thread's own
    TManifestCache FManifests; // the worker thread's own: the polls' manifests, asked for if changed
    TInboxWatch FInbox;        // the worker thread's own: the polls' inbox, listed when its doorbell rang
    std::optional<TRemovalNote> FToldRemoval; // the worker thread's own: the removal last told
    std::string FReportedFailure;             // the worker thread's own: the last transient receive failure told
    std::thread FWorker;
};

} // namespace kestrow
