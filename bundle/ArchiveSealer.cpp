/*
 * Runs a background thread that seals the plain archive into a temporary file chunk by chunk while
 * the writer is still producing it. The writer's Written calls and Finish update shared figures
 * under one mutex and wake the thread through Changed. The thread picks the first run of final,
 * unsealed chunks and seals it with the lock released. It feeds the sealed bytes to MD5 (and
 * optional SHA-256) in file order, then reports the sealed extent through OnSealed. Finish marks
 * the archive complete, waits on Idle until nothing is left or an error is recorded, then closes
 * the digests. Restart and the destructor join the thread and delete the sealed file.
 */
#include "bundle/ArchiveSealer.h"

#include "common/FileBytes.h"
#include "common/FileDigest.h"
#include "common/Guid.h"
#include "common/TempFolder.h"
#include "seal/SealingKey.h"
#include "seal/SizeClasses.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <unistd.h>

namespace kestrow {

namespace fs = std::filesystem;

namespace {

// Chunks sealed in one go: one read of the plain file, one write of the sealed.
constexpr uint64_t BatchChunks = 16;
// Read-back buffer for chunks hashed after a gap: 1 << 20 bytes per read.
constexpr size_t HashBufferSize = 1 << 20;

} // namespace

struct TArchiveSealer::TState {
    TSecret SealingKey;
    std::string ObjectKey;
    bool WantSha256 = false;
    TOnSealed OnSealed;

    std::mutex Mutex;
    // Changed wakes the sealing thread when the writer's figures move or Stopping is set; Idle
    // wakes Finish after each run and when an error is recorded.
    std::condition_variable Changed;
    std::condition_variable Idle;
    // What the writer told last.
    fs::path Plain;
    uint64_t Written = 0;
    // Plain byte range [HeldFrom, HeldTo) the writer may still rewrite; it is treated as empty
    // when HeldFrom >= HeldTo.
    uint64_t HeldFrom = 0;
    uint64_t HeldTo = 0;
    bool Complete = false;
    uint64_t PlainSize = 0;   // complete: the stream's plain length, the padding included
    uint64_t ArchiveSize = 0; // complete: the archive's own length; zeros follow it
    bool Stopping = false;
    // True while a run is sealed with the lock released, so Finish does not stop waiting while
    // chunks are in flight.
    bool Busy = false;
    // Keeps only the first error; once set, the thread takes no more runs and Finish rethrows it.
    std::string Error;

    // The stream being sealed; its state belongs to the sealing thread while
    // it runs.
    TStreamKey Key;
    fs::path Sealed;
    int PlainFd = -1;
    fs::path PlainOpen;
    int SealedFd = -1;
    std::vector<bool> Done; // chunks sealed
    // Count of leading chunks already fed to the digests, which take the header and then chunks 0,
    // 1, ... in file order.
    uint64_t HashedChunks = 0;
    bool HeaderHashed = false;
    std::unique_ptr<TDigest> Md5;
    std::unique_ptr<TDigest> Sha256;
    std::vector<unsigned char> In;
    std::vector<unsigned char> Out;
    std::thread Thread;

    // Joins before closing so the thread never uses a closed descriptor; the sealed file is
    // deleted here, so a path returned by Finish is usable only while the sealer lives.
    ~TState() {
        Stop();
        CloseFiles(true);
    }

    // Each call makes a fresh stream key and a new temp file, created exclusively with mode 0600,
    // that starts with the key's header. It throws on open or write failure, before any thread is
    // started.
    void Start() {
        Key = TStreamKey::Create(TSealedKind::skArchive, SealingKey, ObjectKey);
        Sealed = UserTempFolder() / (NewGuidText() + ".sealed.kestrowbundle");
        SealedFd = ::open(Sealed.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (SealedFd < 0) {
            throw std::runtime_error(std::string(std::strerror(errno)) + ": " + Sealed.string());
        }
        if (const int error = WriteAllBytes(SealedFd, Key.Header().data(), Key.Header().size()); error != 0) {
            throw std::runtime_error(std::string(std::strerror(error)) + ": " + Sealed.string());
        }
        Done.clear();
        HashedChunks = 0;
        HeaderHashed = false;
        Md5 = std::make_unique<TDigest>(TDigestKind::dkMd5);
        Sha256 = WantSha256 ? std::make_unique<TDigest>(TDigestKind::dkSha256) : nullptr;
        Stopping = false;
        Thread = std::thread([this] { Run(); });
    }

    // Also works when no thread runs, since joinable() is then false; Stopping stays set until the
    // next Start.
    void Stop() {
        {
            std::lock_guard lock(Mutex);
            Stopping = true;
        }
        Changed.notify_all();
        if (Thread.joinable()) {
            Thread.join();
        }
    }

    void CloseFiles(bool removeSealed) {
        if (PlainFd >= 0) {
            ::close(PlainFd);
            PlainFd = -1;
        }
        PlainOpen.clear();
        if (SealedFd >= 0) {
            ::close(SealedFd);
            SealedFd = -1;
        }
        if (removeSealed && !Sealed.empty()) {
            std::error_code ignored;
            fs::remove(Sealed, ignored);
            Sealed.clear();
        }
    }

    uint64_t ChunkCount() const { return SealedChunkCount(PlainSize); }

    // Whether chunk i may be sealed now (the lock held).
    bool SealableLocked(uint64_t i) const {
        const uint64_t start = i * SealChunkBytes;
        const uint64_t end = start + SealChunkBytes;
        if (Complete) {
            // Once complete, Written and the held range no longer matter: every chunk below the
            // count is final, the last one included.
            return i < ChunkCount();
        }
        // Overlap of [start, end) with the held range; e.g. with chunk size C, held [C+10, C+50)
        // blocks chunk 1 only.
        const bool held = HeldFrom < HeldTo && start < HeldTo && end > HeldFrom;
        // Bytes beyond it: it is not the last chunk.
        return end < Written && !held;
    }

    // The first run of sealable chunks not yet sealed: [first, first + count).
    bool NextRunLocked(uint64_t& first, uint64_t& count) const {
        // While incomplete, the scan stops at the chunk holding Written; e.g. Written = 2.5C gives
        // limit 3, and only chunks 0 and 1 can pass end < Written.
        const uint64_t limit = Complete ? ChunkCount() : Written / SealChunkBytes + 1;
        for (uint64_t i = 0; i < limit; ++i) {
            if (i < Done.size() && Done[i]) {
                continue;
            }
            if (!SealableLocked(i)) {
                continue;
            }
            first = i;
            count = 1;
            // The run grows only over adjacent chunks that are unsealed and sealable, up to
            // BatchChunks, so a done or held chunk ends it.
            while (count < BatchChunks && first + count < limit &&
                   !(first + count < Done.size() && Done[first + count]) && SealableLocked(first + count)) {
                ++count;
            }
            return true;
        }
        return false;
    }

    void Fail(const std::string& error) {
        std::lock_guard lock(Mutex);
        if (Error.empty()) {
            Error = error;
        }
        Idle.notify_all();
    }

    void Run() {
        std::unique_lock lock(Mutex);
        for (;;) {
            uint64_t first = 0;
            uint64_t count = 0;
            // The predicate fills first and count when it returns true; after an error the thread
            // sleeps until Stopping.
            Changed.wait(lock, [&] { return Stopping || (Error.empty() && NextRunLocked(first, count)); });
            if (Stopping) {
                return;
            }
            Busy = true;
            // Snapshot of the writer's figures, so sealing and hashing run unlocked while Written
            // calls go on.
            const fs::path plain = Plain;
            const bool complete = Complete;
            const uint64_t plainSize = PlainSize;
            const uint64_t archiveSize = ArchiveSize;
            lock.unlock();
            std::string error;
            try {
                SealRun(plain, first, count, complete, plainSize, archiveSize);
                HashInOrder();
            } catch (const std::exception& e) {
                error = e.what();
            }
            lock.lock();
            Busy = false;
            // A failure ends the thread; only Restart starts a new one, and Finish reports the
            // error.
            if (!error.empty()) {
                if (Error.empty()) {
                    Error = error;
                }
                Idle.notify_all();
                return;
            }
            Report(lock);
            Idle.notify_all();
        }
    }

    void SealRun(const fs::path& plain, uint64_t first, uint64_t count, bool complete, uint64_t plainSize,
                 uint64_t archiveSize) {
        // The plain descriptor stays open across runs and is reopened only when the writer names
        // another file.
        if (PlainOpen != plain) {
            if (PlainFd >= 0) {
                ::close(PlainFd);
            }
            PlainFd = ::open(plain.c_str(), O_RDONLY | O_CLOEXEC);
            if (PlainFd < 0) {
                throw std::runtime_error(std::string(std::strerror(errno)) + ": " + plain.string());
            }
            PlainOpen = plain;
        }
        const uint64_t chunks = SealedChunkCount(plainSize);
        const uint64_t from = first * SealChunkBytes;
        uint64_t to = (first + count) * SealChunkBytes;
        // Only a complete stream cuts the last chunk short; e.g. plainSize = 2.5C with first 2,
        // count 1 gives [2C, 2.5C).
        if (complete) {
            to = std::min(to, plainSize);
        }
        const size_t size = static_cast<size_t>(to - from);
        // At least one byte, so data() points into storage even for an empty range.
        In.resize(std::max<size_t>(size, 1));
        // Past the archive's end, the padding: zeros, sealed like the rest.
        const size_t fromFile =
            complete ? static_cast<size_t>(std::min<uint64_t>(to, std::max(from, archiveSize)) - from) : size;
        std::fill(In.begin() + static_cast<std::ptrdiff_t>(fromFile), In.end(), 0);
        // E.g. archiveSize = C + 100, plainSize = 2C, first 1, count 1: 100 bytes come from the
        // file and the other C - 100 stay zero.
        for (size_t got = 0; got < fromFile;) {
            const ssize_t n = ReadAt(PlainFd, In.data() + got, fromFile - got, from + got);
            // A zero return means the file holds fewer bytes than claimed and is reported as a
            // short read.
            if (n <= 0) {
                throw std::runtime_error(std::string(n < 0 ? std::strerror(errno) : "short read") + ": " +
                                         plain.string());
            }
            got += static_cast<size_t>(n);
        }
        // Each sealed chunk is its plain bytes followed by a SealTagBytes tag, packed back to back
        // in Out.
        Out.resize(size + count * SealTagBytes);
        size_t in = 0;
        size_t out = 0;
        for (uint64_t i = first; i < first + count; ++i) {
            const size_t chunk = std::min(SealChunkBytes, size - in);
            // The last-chunk flag is set only for the final chunk of a complete stream.
            Key.SealChunk(i, complete && i + 1 == chunks, In.data() + in, chunk, Out.data() + out);
            in += chunk;
            out += chunk + SealTagBytes;
        }
        // Chunks land at fixed offsets, so runs sealed out of order leave holes that later runs
        // fill.
        const uint64_t at = SealedOffsetOfChunk(first);
        const char* bytes = reinterpret_cast<const char*>(Out.data());
        for (size_t written = 0; written < out;) {
            const ssize_t n = ::pwrite(SealedFd, bytes + written, out - written, static_cast<off_t>(at + written));
            // Interrupted writes are retried; a zero or failed write aborts the run.
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                throw std::runtime_error(std::string(std::strerror(errno)) + ": " + Sealed.string());
            }
            written += static_cast<size_t>(n);
        }
        if (Done.size() < first + count) {
            Done.resize(first + count, false);
        }
        // Sealed in order: hashed from memory, without reading them back.
        if (HeaderHashed && HashedChunks == first) {
            Md5->Update(Out.data(), out);
            if (Sha256) {
                Sha256->Update(Out.data(), out);
            }
            HashedChunks = first + count;
        }
        // Marked only after the write succeeded, so a failed run leaves these chunks unsealed.
        for (uint64_t i = first; i < first + count; ++i) {
            Done[i] = true;
        }
    }

    // The digests follow the sealed file in order: chunks sealed after a gap
    // are read back once the gap is filled.
    void HashInOrder() {
        // The header goes in on the first call, after the first run; SealRun could not hash that
        // run from memory, so its chunks are read back below.
        if (!HeaderHashed) {
            Md5->Update(Key.Header().data(), Key.Header().size());
            if (Sha256) {
                Sha256->Update(Key.Header().data(), Key.Header().size());
            }
            HeaderHashed = true;
        }
        std::vector<char> buffer;
        while (HashedChunks < Done.size() && Done[HashedChunks]) {
            uint64_t end = HashedChunks;
            while (end < Done.size() && Done[end]) {
                ++end;
            }
            const uint64_t from = SealedOffsetOfChunk(HashedChunks);
            uint64_t to = SealedOffsetOfChunk(end);
            {
                // Complete and PlainSize are set by Finish on another thread, hence the lock.
                std::lock_guard lock(Mutex);
                if (Complete) {
                    // The last chunk may be shorter than a full chunk plus tag, so the read stops
                    // at the sealed file's end.
                    to = std::min(to, SealedSize(PlainSize));
                }
            }
            buffer.resize(HashBufferSize);
            for (uint64_t at = from; at < to;) {
                const size_t want = static_cast<size_t>(std::min<uint64_t>(buffer.size(), to - at));
                const ssize_t n = ReadAt(SealedFd, buffer.data(), want, at);
                if (n <= 0) {
                    throw std::runtime_error("Cannot read back " + Sealed.string());
                }
                Md5->Update(buffer.data(), static_cast<size_t>(n));
                if (Sha256) {
                    Sha256->Update(buffer.data(), static_cast<size_t>(n));
                }
                at += static_cast<uint64_t>(n);
            }
            HashedChunks = end;
        }
    }

    // Tells the upload what is final: up to the highest chunk sealed, with
    // any chunk below it not yet sealed (the writer's held header) held.
    void Report(std::unique_lock<std::mutex>& lock) {
        // E.g. Done = 1,0,1,0,1: contiguous 1, highest 5, lastGap 3, so held is [offset of chunk
        // 1, offset of chunk 4), one range that also covers the sealed chunk 2.
        uint64_t contiguous = 0;
        while (contiguous < Done.size() && Done[contiguous]) {
            ++contiguous;
        }
        const uint64_t highest = Done.size();
        uint64_t written = SealedOffsetOfChunk(highest);
        // Clamped only when the final chunk is sealed, since the sealed file may end before a full
        // chunk offset.
        if (Complete && highest == ChunkCount()) {
            written = std::min(written, SealedSize(PlainSize));
        }
        uint64_t heldFrom = 0;
        uint64_t heldTo = 0;
        if (contiguous < highest) {
            uint64_t lastGap = contiguous;
            for (uint64_t i = contiguous; i < highest; ++i) {
                if (!Done[i]) {
                    lastGap = i;
                }
            }
            heldFrom = SealedOffsetOfChunk(contiguous);
            heldTo = SealedOffsetOfChunk(lastGap + 1);
        }
        const fs::path sealed = Sealed;
        // The callback runs unlocked, so it may call members that take the mutex, such as Written,
        // without deadlocking.
        if (OnSealed) {
            lock.unlock();
            OnSealed(sealed, written, heldFrom, heldTo);
            lock.lock();
        }
    }
};

// Start runs once the key inputs and callback are set; if it throws, the TState is destroyed,
// deleting any partly made sealed file.
TArchiveSealer::TArchiveSealer(const TSecret& sealingKey, std::string objectKey, bool wantSha256, TOnSealed onSealed)
    : FState(std::make_unique<TState>()) {
    FState->SealingKey = sealingKey;
    FState->ObjectKey = std::move(objectKey);
    FState->WantSha256 = wantSha256;
    FState->OnSealed = std::move(onSealed);
    FState->Start();
}

TArchiveSealer::~TArchiveSealer() = default;

void TArchiveSealer::Written(const fs::path& plain, uint64_t written, uint64_t heldFrom, uint64_t heldTo) {
    {
        std::lock_guard lock(FState->Mutex);
        if (plain != FState->Plain) {
            FState->Plain = plain;
            FState->Written = 0;
        }
        // Not the largest told: the writer's count goes back while a header
        // rewritten at the close of an entry waits in its buffer.
        FState->Written = written;
        FState->HeldFrom = heldFrom;
        FState->HeldTo = heldTo;
    }
    // Notified after the lock is released so the woken thread can take the mutex at once.
    FState->Changed.notify_all();
}

// whileStopped runs with no sealing thread and no sealed file, so no OnSealed call overlaps it;
// clearing Error lets the new thread seal again.
void TArchiveSealer::Restart(const std::function<void()>& whileStopped) {
    TState& state = *FState;
    state.Stop();
    state.CloseFiles(true);
    if (whileStopped) {
        whileStopped();
    }
    {
        std::lock_guard lock(state.Mutex);
        state.Plain.clear();
        state.Written = state.HeldFrom = state.HeldTo = 0;
        state.Complete = false;
        state.PlainSize = 0;
        state.ArchiveSize = 0;
        state.Error.clear();
    }
    state.Start();
}

fs::path TArchiveSealer::Finish(uint64_t archiveSize, TArchiveDigests& digests, uint64_t& sealedSize) {
    TState& state = *FState;
    // The plain stream runs to the padded size; SealRun supplies the zeros past archiveSize
    // without reading the file.
    const uint64_t plainSize = PaddedArchiveSize(archiveSize);
    {
        std::unique_lock lock(state.Mutex);
        state.Complete = true;
        state.PlainSize = plainSize;
        state.ArchiveSize = archiveSize;
        // Written at the full size and an empty held range make every remaining chunk sealable.
        state.Written = plainSize;
        state.HeldFrom = state.HeldTo = 0;
        state.Changed.notify_all();
        // Rechecked after each run; ends on an error, or once the thread is idle with no sealable
        // chunk left.
        state.Idle.wait(lock, [&] {
            if (!state.Error.empty()) {
                return true;
            }
            uint64_t first = 0;
            uint64_t count = 0;
            return !state.Busy && !state.NextRunLocked(first, count);
        });
        if (!state.Error.empty()) {
            throw std::runtime_error(state.Error);
        }
    }
    // With the thread joined, leftover hashing runs on the caller's thread; a chunk never sealed
    // stops HashedChunks short of the count.
    state.Stop();
    state.HashInOrder();
    if (state.HashedChunks != SealedChunkCount(plainSize)) {
        throw std::runtime_error("The sealed archive is incomplete: " + state.Sealed.string());
    }
    digests.Md5Hex = state.Md5->FinishHex();
    digests.Sha256Hex = state.Sha256 ? state.Sha256->FinishHex() : std::string();
    sealedSize = SealedSize(plainSize);
    return state.Sealed;
}

// Changes after Restart, since Start makes a new key.
const std::string& TArchiveSealer::Header() const {
    return FState->Key.Header();
}

} // namespace kestrow
