#include "engine/JobContext.h"

namespace kestrow {

TJobContext::TJobContext(TListener listener, std::chrono::milliseconds interval)
    : FListener(std::move(listener)), FInterval(interval) {}

void TJobContext::BeginPhase(TJobPhase phase, int64_t bytesTotal, int64_t filesTotal) {
    std::lock_guard lock(FMutex);
    if (FUnreported) {
        ReportLocked(true);
    }
    FProgress = TJobProgress();
    FProgress.Phase = phase;
    FProgress.BytesTotal = bytesTotal;
    FProgress.FilesTotal = filesTotal;
    ReportLocked(true);
}

void TJobContext::AddBytes(int64_t count) {
    std::lock_guard lock(FMutex);
    FProgress.BytesDone += count;
    ReportLocked(false);
}

void TJobContext::SetBytesTotal(int64_t total) {
    std::lock_guard lock(FMutex);
    FProgress.BytesTotal = total;
    ReportLocked(true);
}

void TJobContext::FileStarted(const std::string& name) {
    std::lock_guard lock(FMutex);
    FProgress.CurrentFile = name;
    ReportLocked(false);
}

void TJobContext::AddFiles(int64_t count) {
    std::lock_guard lock(FMutex);
    FProgress.FilesDone += count;
    ReportLocked(false);
}

void TJobContext::SetBytesDone(int64_t done) {
    std::lock_guard lock(FMutex);
    FProgress.BytesDone = done;
    ReportLocked(true);
}

void TJobContext::Tick() {
    std::lock_guard lock(FMutex);
    if (FUnreported) {
        ReportLocked(false);
    }
}

void TJobContext::Flush() {
    std::lock_guard lock(FMutex);
    if (FUnreported) {
        ReportLocked(true);
    }
}

TJobProgress TJobContext::Snapshot() const {
    std::lock_guard lock(FMutex);
    return FProgress;
}

void TJobContext::ReportLocked(bool force) {
    if (!FListener) {
        return;
    }
    const auto now = std::chrono::steady_clock::now();
    if (!force && now - FLastReport < FInterval) {
        FUnreported = true;
        return;
    }
    FUnreported = false;
    FLastReport = now;
    FListener(FProgress);
}

} // namespace kestrow
