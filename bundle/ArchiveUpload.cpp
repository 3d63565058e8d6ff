#include "bundle/ArchiveUpload.h"

#include "bundle/TransferProgress.h"
#include "common/FileBytes.h"
#include "common/FileDigest.h"
#include "storage/S3Xml.h"
#include "storage/StorageClient.h"

#include <algorithm>
#include <cmath>
#include <fcntl.h>
#include <optional>
#include <unistd.h>
#include <vector>

namespace kestrow {

// Counts what the server has taken of the part it carries: its bytes that
// the other end of the connection acknowledged while it goes, and the whole
// part once the server answered for it, not before (its last byte waits for
// the answer). The count shows as the job's progress once the upload is the
// phase shown. Cancels with the job.
class TArchiveUpload::TPartObserver : public TJobHttpObserver {
public:
    explicit TPartObserver(TArchiveUpload& upload) : TJobHttpObserver(upload.FContext), FUpload(upload) {}

    void BeginPart(uint64_t size) { FPartSize = static_cast<int64_t>(size); }
    void OnAcknowledged(int64_t bytes) override { MoveTo(std::min(bytes, FPartSize - 1)); }
    // The server answered: the part is in the bucket.
    void PartTaken() {
        MoveTo(FPartSize);
        FCounted = 0;
    }
    // The part failed: what it counted is void.
    void PartLost() { MoveTo(0); }

private:
    void MoveTo(int64_t bytes) {
        bytes = std::max<int64_t>(0, bytes);
        FUpload.Count(bytes - FCounted);
        FCounted = bytes;
    }

    TArchiveUpload& FUpload;
    int64_t FPartSize = 0;
    int64_t FCounted = 0;
};

TArchiveUpload::TArchiveUpload(const TStorageConfig& config, std::string key, TTransferProgress& context,
                               TArchiveUploadOptions options)
    : FConfig(config), FKey(std::move(key)), FContext(context), FOptions(options) {
    StartWorkers();
}

TArchiveUpload::~TArchiveUpload() {
    StopWorkers();
    Abort();
    if (FFd >= 0) {
        ::close(FFd);
    }
}

int PartsInFlight(std::chrono::microseconds roundTrip, int64_t bytesPerSecond, uint64_t partSize) {
    constexpr int Fewest = 3;
    constexpr int Most = 10;
    if (roundTrip.count() <= 0 || bytesPerSecond <= 0 || partSize == 0) {
        return Fewest;
    }
    const double inTransit = static_cast<double>(bytesPerSecond) * static_cast<double>(roundTrip.count()) / 1e6;
    const double wanted = 2.0 + std::ceil(inTransit / static_cast<double>(partSize));
    return static_cast<int>(std::clamp(wanted, static_cast<double>(Fewest), static_cast<double>(Most)));
}

void TArchiveUpload::StartWorkers() {
    std::lock_guard lock(FMutex);
    FStopping = false;
    FFirstPartAt = {};
    GrowWorkersLocked(WantedWorkersLocked());
}

void TArchiveUpload::GrowWorkersLocked(int count) {
    while (!FStopping && static_cast<int>(FWorkers.size()) < count) {
        FWorkers.emplace_back([this] { Worker(); });
    }
}

int TArchiveUpload::WantedWorkersLocked() {
    if (FOptions.Connections > 0) {
        return FOptions.Connections;
    }
    // With a limit the rate is known, and the workers share it: their count
    // stays what it is at the start.
    if (FConfig.UploadLimit > 0) {
        return FWorkers.empty() ? PartsInFlight(HttpRoundTrip(), FConfig.UploadLimit, FOptions.PartSize)
                                : static_cast<int>(FWorkers.size());
    }
    int64_t taken = 0;
    {
        std::lock_guard count(FCountMutex);
        taken = FUploadedBytes;
    }
    const auto elapsed = std::chrono::steady_clock::now() - FFirstPartAt;
    const int64_t rate =
        FFirstPartAt == std::chrono::steady_clock::time_point{} || elapsed <= std::chrono::milliseconds(100)
            ? 0
            : static_cast<int64_t>(static_cast<double>(taken) / std::chrono::duration<double>(elapsed).count());
    return PartsInFlight(HttpRoundTrip(), rate, FOptions.PartSize);
}

void TArchiveUpload::StopWorkers() {
    std::vector<std::thread> workers;
    {
        std::lock_guard lock(FMutex);
        FStopping = true;
        workers.swap(FWorkers);
    }
    FChanged.notify_all();
    for (std::thread& worker : workers) {
        worker.join();
    }
}

void TArchiveUpload::Abort() {
    if (!FUploadId.empty() && !FCommitted && !FKept) {
        std::string ignored;
        (void)StorageAbortMultipartUpload(FConfig, FKey, FUploadId, ignored);
    }
    FUploadId.clear();
}

void TArchiveUpload::Written(const std::filesystem::path& archive, uint64_t written, uint64_t heldFrom,
                             uint64_t heldTo) {
    bool partReady = false;
    {
        std::lock_guard lock(FMutex);
        if (archive != FArchive) {
            if (FFd >= 0) {
                ::close(FFd);
            }
            FArchive = archive;
            FFd = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
        }
        FWritten = written;
        FHeldFrom = heldFrom;
        FHeldTo = heldTo;
        // The writer tells every piece it writes; the workers are woken only
        // when a part is there to take.
        partReady = NextReadyLocked() != 0;
    }
    if (partReady) {
        FChanged.notify_all();
    }
}

void TArchiveUpload::Resume(const std::string& uploadId, const std::vector<TListedPart>& held) {
    std::lock_guard lock(FMutex);
    FUploadId = uploadId;
    FHeld.clear();
    for (const TListedPart& part : held) {
        FHeld[part.Number] = {UnquotedETag(part.ETag), part.Size};
    }
}

bool TArchiveUpload::KeepForResume() {
    StopWorkers();
    std::lock_guard lock(FMutex);
    FKept = !FUploadId.empty() && !FAnsweredFailure;
    return FKept;
}

void TArchiveUpload::Restart() {
    StopWorkers();
    // What a resumed upload held was of the bytes packed before: void too.
    FKept = false;
    Abort();
    {
        std::lock_guard lock(FMutex);
        FHeld.clear();
        FWritten = FHeldFrom = FHeldTo = FSize = 0;
        FComplete = false;
        FError.clear();
        FTaken.clear();
        FInFlight = 0;
        FParts.clear();
    }
    {
        std::lock_guard count(FCountMutex);
        FUploadedBytes = 0;
    }
    StartWorkers();
}

void TArchiveUpload::Count(int64_t delta) {
    if (delta == 0) {
        return;
    }
    std::lock_guard count(FCountMutex);
    FUploadedBytes += delta;
    if (FReporting) {
        FContext.AddBytes(delta);
    }
}

bool TArchiveUpload::ReadyLocked(int number) const {
    const uint64_t start = static_cast<uint64_t>(number - 1) * FOptions.PartSize;
    const uint64_t end = start + FOptions.PartSize;
    if (FComplete) {
        return start < FSize;
    }
    const bool held = FHeldFrom < FHeldTo && start < FHeldTo && end > FHeldFrom;
    return FFd >= 0 && end <= FWritten && !held;
}

int TArchiveUpload::NextReadyLocked() const {
    for (int number = 1;; ++number) {
        const uint64_t start = static_cast<uint64_t>(number - 1) * FOptions.PartSize;
        if (start >= (FComplete ? FSize : FWritten)) {
            return 0;
        }
        if (!FTaken.count(number) && ReadyLocked(number)) {
            return number;
        }
    }
}

void TArchiveUpload::FailLocked(const std::string& error) {
    if (FError.empty()) {
        FError = error.empty() ? "Cancelled" : error;
    }
    FChanged.notify_all();
}

// One worker starts the multipart upload; the others wait for it.
bool TArchiveUpload::EnsureStartedLocked(std::unique_lock<std::mutex>& lock) {
    while (FUploadId.empty()) {
        if (!FError.empty() || FStopping) {
            return false;
        }
        if (FStarting) {
            FChanged.wait(lock);
            continue;
        }
        FStarting = true;
        lock.unlock();
        std::string uploadId;
        std::string error;
        const bool created = StorageCreateMultipartUpload(FConfig, FKey, uploadId, error);
        if (created && FOptions.OnStarted) {
            FOptions.OnStarted(uploadId);
        }
        lock.lock();
        FStarting = false;
        if (!created) {
            FailLocked(error);
            return false;
        }
        FUploadId = uploadId;
        FChanged.notify_all();
    }
    return true;
}

namespace {

// The MD5 of [offset, offset + size) of the open file, in hex; empty when it
// cannot be read.
std::string RegionMd5(int fd, uint64_t offset, uint64_t size) {
    TDigest digest(TDigestKind::dkMd5);
    std::vector<char> buffer(256 << 10);
    while (size > 0) {
        const ssize_t n = ReadAt(fd, buffer.data(), std::min<uint64_t>(size, buffer.size()), offset);
        if (n <= 0) {
            return std::string();
        }
        digest.Update(buffer.data(), static_cast<size_t>(n));
        offset += static_cast<uint64_t>(n);
        size -= static_cast<uint64_t>(n);
    }
    return digest.FinishHex();
}

} // namespace

void TArchiveUpload::Worker() {
    TPartObserver observer(*this);
    // The worker's parts go one after another on one connection.
    THttpSession session;
    std::unique_lock lock(FMutex);
    // The parts in flight share the user's limit.
    TStorageConfig partConfig = FConfig;
    if (partConfig.UploadLimit > 0) {
        partConfig.UploadLimit =
            std::max<int64_t>(1, partConfig.UploadLimit / std::max(1, static_cast<int>(FWorkers.size())));
    }
    for (;;) {
        FChanged.wait(lock, [&] { return FStopping || !FError.empty() || NextReadyLocked() != 0; });
        if (FStopping || !FError.empty()) {
            return;
        }
        if (!EnsureStartedLocked(lock)) {
            continue;
        }
        const int number = NextReadyLocked();
        if (number == 0) {
            continue;
        }
        FTaken.insert(number);
        if (FFirstPartAt == std::chrono::steady_clock::time_point{}) {
            FFirstPartAt = std::chrono::steady_clock::now();
        }
        const uint64_t offset = static_cast<uint64_t>(number - 1) * FOptions.PartSize;
        const uint64_t size = FComplete ? std::min(FOptions.PartSize, FSize - offset) : FOptions.PartSize;
        const std::string uploadId = FUploadId;
        const int fd = FFd;
        const auto held = FHeld.find(number);
        const std::optional<std::pair<std::string, uint64_t>> heldPart =
            held == FHeld.end() ? std::nullopt : std::optional(held->second);
        ++FInFlight;
        lock.unlock();
        TUploadedPart part;
        std::string error;
        observer.BeginPart(size);
        // A part the server holds already, of the same bytes: taken as it is.
        if (heldPart && heldPart->second == size && RegionMd5(fd, offset, size) == heldPart->first) {
            observer.PartTaken();
            ++FPartsTakenUp;
            lock.lock();
            --FInFlight;
            FParts.push_back({number, "\"" + heldPart->first + "\""});
            FChanged.notify_all();
            continue;
        }
        // The receiver checks the archive against the MD5 in the manifest,
        // whose own request is signed with its body: the parts need not be.
        bool answered = false;
        const bool sent = StorageUploadPart(partConfig, FKey, uploadId, number, fd, offset, size, &observer, part,
                                            error, true, &session, &answered);
        if (sent) {
            observer.PartTaken();
        } else {
            observer.PartLost();
        }
        lock.lock();
        --FInFlight;
        if (sent) {
            FParts.push_back(part);
            // The link's round trip and rate, as the parts found them, may
            // want more parts at once.
            GrowWorkersLocked(WantedWorkersLocked());
        } else {
            FAnsweredFailure = FAnsweredFailure || answered;
            FailLocked(error);
        }
        FChanged.notify_all();
    }
}

bool TArchiveUpload::Finish(uint64_t size, const std::string& md5Hex, std::string& errorText) {
    errorText.clear();
    const int partCount = static_cast<int>((size + FOptions.PartSize - 1) / FOptions.PartSize);
    bool single = false;
    {
        std::unique_lock lock(FMutex);
        FComplete = true;
        FSize = size;
        single = FUploadId.empty() && !FStarting && FTaken.empty() && size <= FOptions.PartSize;
        if (single) {
            FStopping = true;
        }
        FChanged.notify_all();
    }
    {
        // What the server took while the archive was packed counts from the start.
        std::lock_guard count(FCountMutex);
        FContext.BeginPhase(TJobPhase::jpUploading, static_cast<int64_t>(size), 1);
        FContext.AddBytes(FUploadedBytes);
        FReporting = true;
    }
    if (single) {
        StopWorkers();
        TPartObserver observer(*this);
        observer.BeginPart(size);
        TObjectRequest put;
        put.Key = FKey;
        put.LocalFile = FArchive;
        put.Observer = &observer;
        put.PayloadCheckedByReader = true;
        if (!StoragePutFile(FConfig, put, errorText)) {
            observer.PartLost();
            return false;
        }
        observer.PartTaken();
        return true;
    }
    {
        std::unique_lock lock(FMutex);
        FChanged.wait(
            lock, [&] { return !FError.empty() || (static_cast<int>(FTaken.size()) == partCount && FInFlight == 0); });
        errorText = FError;
    }
    StopWorkers();
    // What failed is aborted when the upload goes, unless it is kept for a
    // send of the same files.
    if (!errorText.empty()) {
        return false;
    }
    std::sort(FParts.begin(), FParts.end(),
              [](const TUploadedPart& a, const TUploadedPart& b) { return a.Number < b.Number; });
    if (!StorageCompleteMultipartUpload(FConfig, FKey, FUploadId, FParts, TExpectedObject{size, md5Hex}, errorText)) {
        return false;
    }
    FCommitted = true;
    return true;
}

} // namespace kestrow
