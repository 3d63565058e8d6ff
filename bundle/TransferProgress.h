#pragma once

#include "common/HttpTransport.h"
#include "zip/ArchiveProgress.h"

#include <cstdint>
#include <string>

namespace kestrow {

// What a send or a receive is doing now. A send packs then uploads; a receive
// downloads, checks, unpacks and cleans up.
enum class TJobPhase { jpQueued, jpPacking, jpUploading, jpDownloading, jpChecking, jpUnpacking, jpCleaningUp };

// What a send or a receive tells as it goes, from any of its threads, and how
// it learns that it was cancelled (it then throws TCancelled, or ends as
// cancelled). Whoever runs it implements this: the engine's job context.
class TTransferProgress {
public:
    virtual ~TTransferProgress() = default;
    // Starts a phase; what the previous one reached is told first.
    virtual void BeginPhase(TJobPhase phase, int64_t bytesTotal, int64_t filesTotal = 0) = 0;
    virtual void AddBytes(int64_t count) = 0;
    // The phase's total, once known after it began (a download's length).
    virtual void SetBytesTotal(int64_t total) = 0;
    // Where a phase that takes up earlier work stands (a resumed download).
    virtual void SetBytesDone(int64_t done) = 0;
    virtual void FileStarted(const std::string& name) = 0;
    virtual void AddFiles(int64_t count) = 0;
    // Lets what changed be told while the phase's bytes stand still.
    virtual void Tick() = 0;
    virtual bool Cancelled() const = 0;
    // Cancelled by the end of the program (its window closed, the system's
    // shutdown), not by its user: what a send uploaded stays, for a send of
    // the same files to take up.
    virtual bool CancelledToResume() const { return false; }

    void FileDone() { AddFiles(1); }
    void ThrowIfCancelled() const {
        if (Cancelled()) {
            throw TCancelled();
        }
    }
};

// The work on an archive as one phase of a send or a receive: its totals
// begin the phase, its counts and its cancel are the job's.
class TPhaseProgress final : public TArchiveProgress {
public:
    TPhaseProgress(TTransferProgress& job, TJobPhase phase) : FJob(job), FPhase(phase) {}
    void Begin(int64_t bytesTotal, int64_t filesTotal) override { FJob.BeginPhase(FPhase, bytesTotal, filesTotal); }
    void AddBytes(int64_t count) override { FJob.AddBytes(count); }
    void AddFiles(int64_t count) override { FJob.AddFiles(count); }
    bool Cancelled() const override { return FJob.Cancelled(); }

private:
    TTransferProgress& FJob;
    TJobPhase FPhase;
};

// Abandons a request once its job is cancelled, and lets the job tell what
// changed while the request's bytes stand still. Observers that also count
// or hash the bytes derive from it.
class TJobHttpObserver : public THttpObserver {
public:
    explicit TJobHttpObserver(TTransferProgress& context) : FContext(context) {}
    bool Cancelled() override {
        FContext.Tick();
        return FContext.Cancelled();
    }

protected:
    TTransferProgress& FContext;
};

} // namespace kestrow
