#pragma once

#include "common/HttpTransport.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>

namespace kestrow {

// The jobs of the transfer engine.
// jkTend looks after this computer's corner of the bucket (TendOwnBundle);
// jkPurge removes an expired bundle of ours, then does the same.
enum class TJobKind { jkSend, jkReceive, jkPurge, jkRegister, jkTend };

// What a job is doing now. A send packs then uploads; a receive downloads,
// checks, unpacks and cleans up.
enum class TJobPhase { jpQueued, jpPacking, jpUploading, jpDownloading, jpChecking, jpUnpacking, jpCleaningUp };

// How far a job has got in its current phase.
struct TJobProgress {
    TJobPhase Phase = TJobPhase::jpQueued;
    int64_t BytesDone = 0;
    int64_t BytesTotal = 0; // 0 when unknown
    int64_t FilesDone = 0;
    int64_t FilesTotal = 0;
    std::string CurrentFile;
};

// Thrown inside a job once it has been cancelled; the job unwinds, removing
// what it made, and ends as cancelled.
class TJobCancelled : public std::runtime_error {
public:
    TJobCancelled() : std::runtime_error("Cancelled") {}
};

// What a running job shares with whoever runs it: its progress, reported to
// a listener no more often than the interval (phase changes at once), and
// whether it was cancelled. Safe to use from every thread of the job.
class TJobContext {
public:
    using TListener = std::function<void(const TJobProgress&)>;

    TJobContext() = default;
    explicit TJobContext(TListener listener, std::chrono::milliseconds interval = std::chrono::milliseconds(100));
    TJobContext(const TJobContext&) = delete;
    TJobContext& operator=(const TJobContext&) = delete;

    void Cancel() { FCancelled = true; }
    bool Cancelled() const { return FCancelled; }
    void ThrowIfCancelled() const;

    // Starts a phase; what the previous one reached is reported first.
    void BeginPhase(TJobPhase phase, int64_t bytesTotal, int64_t filesTotal = 0);
    void AddBytes(int64_t count);
    // The phase's total, once known after it began (a download's length).
    void SetBytesTotal(int64_t total);
    // Where a phase that takes up earlier work stands (a resumed download).
    void SetBytesDone(int64_t done);
    void FileStarted(const std::string& name);
    void FileDone();
    void AddFiles(int64_t count);
    // Reports what changed since the last report once the interval has
    // passed, for a phase whose bytes have stopped moving.
    void Tick();
    // Reports what changed since the last report, now.
    void Flush();
    TJobProgress Snapshot() const;

private:
    void ReportLocked(bool force);

    TListener FListener;
    std::chrono::milliseconds FInterval{100};
    std::atomic<bool> FCancelled{false};
    mutable std::mutex FMutex;
    TJobProgress FProgress;
    bool FUnreported = false;
    std::chrono::steady_clock::time_point FLastReport{};
};

// Abandons a job's request once the job is cancelled, and lets the job
// report what changed while the request's bytes stand still. Observers that
// also count or hash the bytes derive from it.
class TJobHttpObserver : public THttpObserver {
public:
    explicit TJobHttpObserver(TJobContext& context) : FContext(context) {}
    bool Cancelled() override;

protected:
    TJobContext& FContext;
};

} // namespace kestrow
