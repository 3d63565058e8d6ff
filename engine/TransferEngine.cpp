#include "engine/TransferEngine.h"

#include "bundle/Expiry.h"
#include "bundle/Inbox.h"
#include "bundle/Receive.h"
#include "bundle/Removal.h"
#include "bundle/SentRecord.h"
#include "bundle/Tending.h"
#include "common/ScopeGuard.h"
#include "common/TempFolder.h"
#include "engine/DropPoll.h"
#include "engine/LastTarget.h"
#include "engine/OwnBundle.h"
#include "engine/TextNote.h"
#include "engine/TransferHistory.h"
#include "i18n/TextFormat.h"
#include "i18n/Translations.h"
#include "share/Sharing.h"
#include "storage/BucketVersions.h"

#include <algorithm>

namespace kestrow {

struct TTransferEngine::TJob {
    uint64_t Id = 0;
    TJobKind Kind = TJobKind::jkSend;
    TStorageConfig Config;
    std::vector<std::string> Paths;
    std::optional<std::string> Text; // a send of a note
    std::string TargetFolder;
    TChooseDeviceToRemove Chooser;
    std::unique_ptr<TJobContext> Context;
    TFileList Packed;   // a send: what it packed
    TSendTarget Target; // a send: whom it is for
};

std::chrono::seconds RetryDelayAfter(int failures) {
    using std::chrono::minutes;
    using std::chrono::seconds;
    static const seconds delays[] = {seconds(30), minutes(2), minutes(10), minutes(30)};
    const int index = std::clamp(failures, 1, 4) - 1;
    return delays[index];
}

TTransferEngine::TTransferEngine(TListener listener, TEngineOptions options)
    : FListener(std::move(listener)), FOptions(std::move(options)) {
    FWorker = std::thread([this] { Run(); });
}

TTransferEngine::~TTransferEngine() {
    {
        std::lock_guard lock(FMutex);
        FStopping = true;
        FWaiting.clear();
        if (FRunning) {
            FRunning->Context->Cancel(/*toResume=*/true);
        }
    }
    FChanged.notify_all();
    FWorker.join();
}

uint64_t TTransferEngine::QueueSend(const TStorageConfig& config, std::vector<std::string> paths, TSendTarget target) {
    auto job = std::make_unique<TJob>();
    job->Kind = TJobKind::jkSend;
    job->Config = config;
    job->Paths = std::move(paths);
    job->Target = std::move(target);
    return Queue(std::move(job));
}

uint64_t TTransferEngine::QueueSendText(const TStorageConfig& config, std::string text, TSendTarget target) {
    auto job = std::make_unique<TJob>();
    job->Kind = TJobKind::jkSend;
    job->Config = config;
    job->Text = std::move(text);
    job->Target = std::move(target);
    return Queue(std::move(job));
}

uint64_t TTransferEngine::QueueReceive(const TStorageConfig& config, std::string targetFolder) {
    auto job = std::make_unique<TJob>();
    job->Kind = TJobKind::jkReceive;
    job->Config = config;
    job->TargetFolder = std::move(targetFolder);
    return Queue(std::move(job));
}

uint64_t TTransferEngine::QueuePurge(const TStorageConfig& config) {
    auto job = std::make_unique<TJob>();
    job->Kind = TJobKind::jkPurge;
    job->Config = config;
    return Queue(std::move(job));
}

uint64_t TTransferEngine::QueueTend(const TStorageConfig& config) {
    auto job = std::make_unique<TJob>();
    job->Kind = TJobKind::jkTend;
    job->Config = config;
    return Queue(std::move(job));
}

uint64_t TTransferEngine::QueueRegister(const TStorageConfig& config, TChooseDeviceToRemove chooseDeviceToRemove) {
    auto job = std::make_unique<TJob>();
    job->Kind = TJobKind::jkRegister;
    job->Config = config;
    job->Chooser = std::move(chooseDeviceToRemove);
    return Queue(std::move(job));
}

uint64_t TTransferEngine::Queue(std::unique_ptr<TJob> job) {
    TEngineEvent event;
    {
        std::lock_guard lock(FMutex);
        if (FStopping) {
            return 0;
        }
        // A poll that falls due while another waits adds nothing; a send is
        // always the user's own and always queued.
        if (job->Kind != TJobKind::jkSend) {
            const bool alreadyWaiting = std::any_of(FWaiting.begin(), FWaiting.end(), [&](const auto& waiting) {
                return waiting->Kind == job->Kind && waiting->Config == job->Config &&
                       waiting->TargetFolder == job->TargetFolder;
            });
            if (alreadyWaiting) {
                return 0;
            }
        }
        job->Id = FNextId++;
        // Progress goes out as events, with the job's identity.
        job->Context =
            std::make_unique<TJobContext>([this, id = job->Id, kind = job->Kind](const TJobProgress& progress) {
                TEngineEvent moved;
                moved.Type = TEngineEvent::TType::etProgress;
                moved.JobId = id;
                moved.Kind = kind;
                moved.Progress = progress;
                {
                    std::lock_guard waitingLock(FMutex);
                    moved.SendsWaiting = SendsWaitingLocked();
                }
                Emit(moved);
            });
        event.Type = TEngineEvent::TType::etQueued;
        event.JobId = job->Id;
        event.Kind = job->Kind;
        FWaiting.push_back(std::move(job));
        event.SendsWaiting = SendsWaitingLocked();
    }
    FChanged.notify_all();
    Emit(event);
    return event.JobId;
}

bool TTransferEngine::Cancel(uint64_t jobId, bool toResume) {
    TEngineEvent event;
    {
        std::lock_guard lock(FMutex);
        if (FRunning && FRunning->Id == jobId) {
            FRunning->Context->Cancel(toResume);
            return true;
        }
        const auto it =
            std::find_if(FWaiting.begin(), FWaiting.end(), [&](const auto& job) { return job->Id == jobId; });
        if (it == FWaiting.end()) {
            return false;
        }
        event.Type = TEngineEvent::TType::etFinished;
        event.JobId = jobId;
        event.Kind = (*it)->Kind;
        event.Report.Outcome = TJobOutcome::joCancelled;
        FWaiting.erase(it);
        event.SendsWaiting = SendsWaitingLocked();
        ++FEndsUntold;
    }
    EmitEnd(event);
    return true;
}

void TTransferEngine::CancelRunning() {
    std::lock_guard lock(FMutex);
    if (FRunning) {
        FRunning->Context->Cancel();
    }
}

bool TTransferEngine::IsIdle() const {
    std::lock_guard lock(FMutex);
    return IsIdleLocked();
}

bool TTransferEngine::IsIdleLocked() const {
    return !FRunning && FWaiting.empty() && FEndsUntold == 0;
}

void TTransferEngine::WaitUntilIdle() const {
    std::unique_lock lock(FMutex);
    FChanged.wait(lock, [&] { return IsIdleLocked(); });
}

uint64_t TTransferEngine::RunningJob(TJobKind* kind) const {
    std::lock_guard lock(FMutex);
    if (!FRunning) {
        return 0;
    }
    if (kind) {
        *kind = FRunning->Kind;
    }
    return FRunning->Id;
}

size_t TTransferEngine::SendsWaitingLocked() const {
    return static_cast<size_t>(
        std::count_if(FWaiting.begin(), FWaiting.end(), [](const auto& job) { return job->Kind == TJobKind::jkSend; }));
}

void TTransferEngine::Emit(TEngineEvent event) {
    if (FListener) {
        FListener(event);
    }
}

void TTransferEngine::EmitEnd(TEngineEvent event) {
    // Until the listener has the end, the engine is not idle: one that
    // waits for idle and then looks at what it was told finds the end there.
    Emit(std::move(event));
    {
        std::lock_guard lock(FMutex);
        --FEndsUntold;
    }
    FChanged.notify_all();
}

void TTransferEngine::Run() {
    for (;;) {
        TEngineEvent started;
        TJob* job = nullptr;
        {
            std::unique_lock lock(FMutex);
            FChanged.wait(lock, [&] { return FStopping || !FWaiting.empty(); });
            if (FStopping) {
                return;
            }
            FRunning = std::move(FWaiting.front());
            FWaiting.pop_front();
            job = FRunning.get();
            started.Type = TEngineEvent::TType::etStarted;
            started.JobId = job->Id;
            started.Kind = job->Kind;
            started.SendsWaiting = SendsWaitingLocked();
        }
        Emit(started);

        TEngineEvent finished;
        finished.Type = TEngineEvent::TType::etFinished;
        finished.JobId = job->Id;
        finished.Kind = job->Kind;
        finished.Report = RunJob(*job);
        Remember(*job, finished.Report);
        job->Context->Flush();
        // Another bundle waits: the next poll follows at once, queued while
        // this job still runs, so that the engine is never idle between them.
        if (job->Kind == TJobKind::jkReceive && finished.Report.MoreWaiting &&
            (finished.Report.Outcome == TJobOutcome::joDone || finished.Report.Outcome == TJobOutcome::joRefused ||
             finished.Report.Outcome == TJobOutcome::joNothingToDo)) {
            (void)QueueReceive(job->Config, job->TargetFolder);
        }
        {
            std::lock_guard lock(FMutex);
            FRunning.reset();
            finished.SendsWaiting = SendsWaitingLocked();
            ++FEndsUntold;
        }
        EmitEnd(finished);
    }
}

// The time by the computer's clock, moved as the engine's clock moved (a
// test's clock included): what the sweeps' schedule is told.
TUtcTime TTransferEngine::EngineNow() const {
    return FUtcAtStart + std::chrono::duration_cast<std::chrono::milliseconds>(FOptions.Clock() - FClockAtStart);
}

TJobReport TTransferEngine::RunJob(TJob& job) {
    TJobReport report;
    try {
        switch (job.Kind) {
        case TJobKind::jkSend:
            report = RunSend(job);
            break;
        case TJobKind::jkReceive:
            report = RunReceive(job);
            break;
        case TJobKind::jkPurge:
        case TJobKind::jkTend:
            // The sweeps on their schedule (hourly, or when this computer
            // knows it left something); between them, a look at a bundle of
            // ours that may wait.
            report.WithdrawnTexts =
                LookAfterBucketCorner(job.Config, EngineNow(), TCornerLook::clAlways).WithdrawnTexts;
            report.Outcome = TJobOutcome::joDone;
            break;
        case TJobKind::jkRegister:
            // A computer listed already reads the registry and writes nothing.
            report.Outcome = JoinRegistry(job.Config, report.ErrorText, job.Chooser, &report.RemovedFromRegistry)
                                 ? TJobOutcome::joDone
                                 : TJobOutcome::joFailed;
            break;
        }
    } catch (const TCancelled&) {
        report.Outcome = TJobOutcome::joCancelled;
    } catch (const std::exception& e) {
        report.Outcome = TJobOutcome::joFailed;
        report.ErrorText = e.what();
    }
    return report;
}

TJobReport TTransferEngine::RunSend(TJob& job) {
    TJobReport report;
    std::filesystem::path note;
    if (job.Text) {
        note = WriteNoteFile(UserTempFolder(), *job.Text, UtcNow());
        job.Paths = {note.string()};
    }
    TScopeGuard removeNote([&note] {
        if (!note.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(note.parent_path(), ignored);
        }
    });
    TSentTo sentTo;
    report.Outcome = SendBundle(job.Config, job.Paths, *job.Context, report.ErrorText, FOptions.MaxBundleSize,
                                &job.Packed, job.Target, &sentTo);
    report.SentNames = TopLevelNames(job.Paths);
    report.PeerKeyName = sentTo.TargetKeyName.empty() ? job.Target.KeyName : sentTo.TargetKeyName;
    if (report.Outcome == TJobOutcome::joDone) {
        report.ReplacedNames = sentTo.ReplacedNames;
        report.NotReplacedNames = sentTo.NotReplacedNames;
        report.LeftOutFolders = sentTo.LeftOutFolders;
        report.SentLane = sentTo.Lane;
        // The record the send committed: its time, and the identity a refusal note names.
        if (const std::optional<TSentBundle> sent = LoadSentBundle(sentTo.Lane)) {
            report.UploadedAt = sent->UploadedAt;
            TManifestRead committed;
            committed.Text = sent->Manifest;
            report.SentBundleId = StoredManifestId(committed);
        }
    }
    return report;
}

namespace {

// The words of a full disk, after the bundle that waits for room: its
// sender's name and its files' names, five at most.
std::string DiskFullText(const TReceiveResult& result) {
    const std::string senderKey = SenderOfLane(result.PeerKeyName);
    std::string sender = senderKey;
    if (result.Computers) {
        if (const std::optional<TTargetComputer> known = FindTargetComputer(*result.Computers, senderKey)) {
            sender = known->ComputerName;
        }
    }
    constexpr size_t MaxNamed = 5;
    std::vector<std::string> names(result.WaitingNames.begin(),
                                   result.WaitingNames.begin() +
                                       static_cast<std::ptrdiff_t>(std::min(MaxNamed, result.WaitingNames.size())));
    if (result.WaitingNames.size() > MaxNamed) {
        names.emplace_back("...");
    }
    return FillText(TranslateKey("MsgDisquePleinAttente"), {sender, JoinNames(names), result.ErrorText});
}

} // namespace

TJobReport TTransferEngine::RunReceive(TJob& job) {
    // A drop's files are this poll's news; the bundles follow in the next, at once.
    if (std::optional<TJobReport> fromDrops = ReceiveFromDrops(job.Config, job.TargetFolder, *job.Context)) {
        return *fromDrops;
    }
    const auto now = FOptions.Clock();
    const TBundleGate gate = [&](const std::string& manifestId) {
        return manifestId != FRefused.ManifestId || !(job.Config == FRefused.Config) || now >= FRefused.NextTry;
    };
    TReceiveOptions options;
    options.SameNames = job.Config.SameNames;
    options.Manifests = &FManifests;
    options.Inbox = &FInbox;
    const TReceiveResult result = ReceiveBundle(job.Config, job.TargetFolder, *job.Context, gate,
                                                FOptions.MaxBundleSize + ReceivedBundleMargin, options);
    TJobReport report;
    report.Outcome = result.Outcome;
    report.ErrorText = result.ErrorText;
    report.PeerKeyName = SenderOfLane(result.PeerKeyName);
    report.MoreWaiting = result.MoreWaiting;
    report.Computers = result.Computers;
    report.Items = result.Items;
    report.CleanUpError = result.CleanUpError;
    report.BucketUnread = result.Outcome == TJobOutcome::joFailed && result.BucketUnread;
    // A removal is told once, while it lasts.
    if (result.RemovedFromRegistry && result.RemovedFromRegistry != FToldRemoval) {
        report.RemovedFromRegistry = result.RemovedFromRegistry;
    }
    FToldRemoval = result.RemovedFromRegistry;
    switch (result.Outcome) {
    case TJobOutcome::joDone:
        FRefused = TBundleMemory();
        FReportedFailure = result.CleanUpError;
        report.Note = ReceivedNote(job.TargetFolder, result.Items);
        // A note left for the sender names an earlier bundle: it goes with that bundle.
        RemoveRefusalNoteLeft(job.Config, result.PeerKeyName);
        break;
    case TJobOutcome::joNothingToDo:
        if (result.ManifestId.empty()) {
            FRefused = TBundleMemory(); // nothing waits any more
            report.NothingWaits = true;
        }
        FReportedFailure.clear();
        break;
    case TJobOutcome::joRefused:
        if (FRefused.ManifestId != result.ManifestId || !(FRefused.Config == job.Config)) {
            FRefused = TBundleMemory();
            FRefused.ManifestId = result.ManifestId;
            FRefused.Config = job.Config;
        }
        ++FRefused.Failures;
        FRefused.NextTry = now + RetryDelayAfter(FRefused.Failures);
        {
            // Told once per bundle and reason: the words of one refusal may
            // change from a poll to the next (the free space they name).
            const std::string told = result.Refusal != TRefusalReason::rrNone
                                         ? "reason " + RefusalReasonCode(result.Refusal)
                                         : result.ErrorText;
            report.AlreadyReported = FRefused.ReportedError == told;
            FRefused.ReportedError = told;
        }
        if (!report.AlreadyReported && result.Refusal != TRefusalReason::rrNone && !result.PeerKeyName.empty()) {
            // The sender is told too, once per bundle and reason; a note that
            // cannot be written leaves it to its expiry, as before.
            std::string ignored;
            (void)LeaveRefusalNote(job.Config, result.PeerKeyName, result.StoredManifestId, result.Refusal,
                                   result.SealedWithOurKey, result.ErrorText, ignored);
        }
        break;
    case TJobOutcome::joFailed: {
        // A full disk is one fault while it lasts, whatever bundle meets it
        // and whatever free space its words name; they say what waits.
        const std::string told = result.DiskFull ? std::string("disk full") : result.ErrorText;
        if (result.DiskFull) {
            report.ErrorText = DiskFullText(result);
        }
        report.AlreadyReported = FReportedFailure == told;
        FReportedFailure = told;
        break;
    }
    case TJobOutcome::joCancelled:
        break;
    }
    return report;
}

void TTransferEngine::Remember(const TJob& job, const TJobReport& report) {
    // A poll that found nothing, or failed before it found a bundle, is no
    // transfer; a failure told once is recorded once.
    const bool send = job.Kind == TJobKind::jkSend;
    const bool receipt =
        job.Kind == TJobKind::jkReceive && (!report.PeerKeyName.empty() || report.FromPhone) && !report.AlreadyReported;
    if (!FOptions.KeepHistory || report.Outcome == TJobOutcome::joNothingToDo || !(send || receipt)) {
        return;
    }
    TTransferRecord record;
    record.At = UtcNow();
    record.Outcome = report.Outcome;
    record.ErrorText = report.ErrorText;
    try {
        if (send) {
            record.Direction = TTransferRecord::TDirection::tdSent;
            record.Names = TopLevelNames(job.Paths);
            record.Files = static_cast<int64_t>(job.Packed.size());
            for (const TFileListEntry& file : job.Packed) {
                record.Bytes += file.Size;
            }
            // Who it went to, once it went: a failed send does not wait on the bucket again.
            if (report.Outcome == TJobOutcome::joDone) {
                record.Bundle = report.SentBundleId;
                record.Computer = report.PeerKeyName;
            }
        } else {
            record.Direction = TTransferRecord::TDirection::tdReceived;
            record.Computer = report.PeerKeyName;
            record.FromPhone = report.FromPhone;
            record.Names = report.Items.TopLevel;
            record.Files = report.Items.Files;
            record.Bytes = report.Items.Bytes;
            record.Folder = job.TargetFolder;
        }
    } catch (const std::exception&) {
        // A damaged registry leaves the computer unnamed.
    }
    // The history is a record for the user; a transfer never fails for it.
    try {
        RecordTransfer(std::move(record));
    } catch (const std::exception&) {
    }
}

} // namespace kestrow
