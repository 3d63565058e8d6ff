#pragma once

#include "bundle/TransferProgress.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

namespace kestrow {

// The jobs of the transfer engine.
// jkTend looks after this computer's corner of the bucket (TendOwnBundle);
// jkPurge removes an expired bundle of ours, then does the same.
enum class TJobKind { jkSend, jkReceive, jkPurge, jkRegister, jkTend };

// How far a job has got in its current phase.
struct TJobProgress {
    TJobPhase Phase = TJobPhase::jpQueued;
    int64_t BytesDone = 0;
    int64_t BytesTotal = 0; // 0 when unknown
    int64_t FilesDone = 0;
    int64_t FilesTotal = 0;
    std::string CurrentFile;
};

// What a running job shares with whoever runs it: its progress, reported to
// a listener no more often than the interval (phase changes at once), and
// whether it was cancelled. Safe to use from every thread of the job.
class TJobContext final : public TTransferProgress {
public:
    using TListener = std::function<void(const TJobProgress&)>;

    TJobContext() = default;
    explicit TJobContext(TListener listener, std::chrono::milliseconds interval = std::chrono::milliseconds(100));
    TJobContext(const TJobContext&) = delete;
    TJobContext& operator=(const TJobContext&) = delete;

    // With toResume, by the end of the program rather than by its user.
    void Cancel(bool toResume = false) {
        FToResume = FToResume || toResume;
        FCancelled = true;
    }
    bool Cancelled() const override { return FCancelled; }
    bool CancelledToResume() const override { return FCancelled && FToResume; }

    void BeginPhase(TJobPhase phase, int64_t bytesTotal, int64_t filesTotal = 0) override;
    void AddBytes(int64_t count) override;
    void SetBytesTotal(int64_t total) override;
    void SetBytesDone(int64_t done) override;
    void FileStarted(const std::string& name) override;
    void AddFiles(int64_t count) override;
    // Reports what changed since the last report once the interval has
    // passed, for a phase whose bytes have stopped moving.
    void Tick() override;
    // Reports what changed since the last report, now.
    void Flush();
    TJobProgress Snapshot() const;

private:
    void ReportLocked(bool force);

    TListener FListener;
    std::chrono::milliseconds FInterval{100};
    std::atomic<bool> FCancelled{false};
    std::atomic<bool> FToResume{false};
    mutable std::mutex FMutex;
    TJobProgress FProgress;
    bool FUnreported = false;
    std::chrono::steady_clock::time_point FLastReport{};
};

} // namespace kestrow
