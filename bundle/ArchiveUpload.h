#pragma once

#include "storage/MultipartUpload.h"
#include "storage/StorageConfig.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace kestrow {

class TTransferProgress;

// How many parts go at once on a link of that round trip and rate: while a
// part's connection waits a round trip for its answer and sends the next
// one's first bytes, the others carry what the link takes meanwhile (a round
// trip's worth of bytes), with one more for a connection still growing its
// window; never fewer than three, nor more than ten.
int PartsInFlight(std::chrono::microseconds roundTrip, int64_t bytesPerSecond, uint64_t partSize);

struct TArchiveUploadOptions {
    uint64_t PartSize = 8 << 20; // every part but the last; at least 5 MiB
    // Parts in flight at once; 0: chosen as they go from the round trip this
    // process saw and the rate (the user's limit, else the rate the parts
    // reach), PartsInFlight.
    int Connections = 0;
    // Told, before any part goes, of the multipart upload made.
    std::function<void(const std::string& uploadId)> OnStarted;
};

// Puts an archive into the bucket while it is being written. As soon as the
// archive grows past one part, a multipart upload starts, and each whole part
// goes up, on several connections, once its bytes are final: written to the
// file and clear of the one local header that the writer may still rewrite.
// An archive that fits in one part goes up as a single PUT once complete.
// Whatever does not complete is aborted, so no unfinished upload stays.
class TArchiveUpload {
public:
    TArchiveUpload(const TStorageConfig& config, std::string key, TTransferProgress& context,
                   TArchiveUploadOptions options = TArchiveUploadOptions());
    ~TArchiveUpload();
    TArchiveUpload(const TArchiveUpload&) = delete;
    TArchiveUpload& operator=(const TArchiveUpload&) = delete;

    // From the writer: bytes [0, written) are in the archive file, and those
    // in [heldFrom, heldTo) may still change (an empty range: none).
    void Written(const std::filesystem::path& archive, uint64_t written, uint64_t heldFrom, uint64_t heldTo);

    // Packing starts again from nothing: what was sent is void.
    void Restart();

    // Before the archive's first byte: goes on with that multipart upload of
    // the key, made by a send cut short, instead of starting one. A part the
    // server holds goes up again only when its size or MD5 differs from the
    // bytes packed now.
    void Resume(const std::string& uploadId, const std::vector<TListedPart>& held);

    // A send cut short (not by the user): the multipart upload is left as it
    // stands, for a send of the same files to take up, instead of being
    // aborted. False, aborting nothing yet, when there is none to keep, or
    // when the server answered a part with a failure: only a send that the
    // network cut off (no answer came) is kept.
    bool KeepForResume();

    // The archive is complete, of this size and MD5. Sends what is left, then
    // makes the object: completes the parts, or sends the whole file. False
    // with the error text of the step that failed, the upload aborted. The
    // archive's requests go as UNSIGNED-PAYLOAD: its receiver checks it
    // against the MD5 in the manifest, which is signed with its body.
    [[nodiscard]] bool Finish(uint64_t size, const std::string& md5Hex, std::string& errorText);

    // True once a multipart upload was started (tests, the bench).
    bool UsedParts() const { return !FUploadId.empty(); }
    // The parts that a resumed upload did not send again, for they were there.
    int PartsTakenUp() const { return FPartsTakenUp; }

private:
    class TPartObserver;
    void Worker();
    // Starts workers until `count` run (none once stopping).
    void GrowWorkersLocked(int count);
    // The parts in flight that the link wants now (Connections, else PartsInFlight).
    int WantedWorkersLocked();
    bool ReadyLocked(int number) const;
    // The lowest part that no worker took and whose bytes are final, or 0.
    int NextReadyLocked() const;
    bool EnsureStartedLocked(std::unique_lock<std::mutex>& lock);
    void FailLocked(const std::string& error);
    void StartWorkers();
    void StopWorkers();
    void Abort();
    // What the server took grew (or, for a part tried again, shrank) by delta.
    void Count(int64_t delta);

    TStorageConfig FConfig;
    std::string FKey;
    std::filesystem::path FArchive;
    TTransferProgress& FContext;
    TArchiveUploadOptions FOptions;
    int FFd = -1;

    std::mutex FMutex;
    std::condition_variable FChanged;
    uint64_t FWritten = 0;
    uint64_t FHeldFrom = 0;
    uint64_t FHeldTo = 0;
    uint64_t FSize = 0;     // known once finished
    bool FComplete = false; // the archive is complete
    bool FStopping = false;
    bool FStarting = false;
    std::string FUploadId;
    std::string FError;
    std::set<int> FTaken; // parts a worker took; the one holding the open header waits, the rest go
    int FInFlight = 0;
    std::vector<TUploadedPart> FParts;
    // The parts the server held when a resumed upload began: number, ETag, size.
    std::map<int, std::pair<std::string, uint64_t>> FHeld;
    std::atomic<int> FPartsTakenUp{0};
    bool FKept = false;
    bool FAnsweredFailure = false; // the server answered a part with a failure
    std::mutex FCountMutex;
    int64_t FUploadedBytes = 0; // what the server has taken
    bool FReporting = false;    // the upload phase is the one shown
    bool FCommitted = false;
    std::vector<std::thread> FWorkers; // under FMutex
    std::chrono::steady_clock::time_point FFirstPartAt{};
};

} // namespace kestrow
