#include "zip/ArchiveWriter.h"

#include "common/FileBytes.h"
#include "common/ThreadPriority.h"
#include "zip/ArchiveFile.h"
#include "zip/ArchiveHasher.h"
#include "zip/Crc32.h"
#include "zip/PieceCompressor.h"
#include "zip/ZipRecords.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <deque>
#include <libdeflate.h>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <unistd.h>
#include <vector>
#include <zlib.h>

namespace kestrow {

namespace {

// A piece is the unit of work of one deflate thread; the bounds on what is in
// flight keep the memory of a send small whatever the bundle's size.
constexpr size_t PieceSize = 512 * 1024;
constexpr size_t DictionarySize = 32 * 1024;
// A file up to this size is one piece, compressed whole.
constexpr size_t WholeEntryMax = 4 << 20;
constexpr size_t MaxBytesInFlight = 12 << 20;
constexpr size_t MaxPiecesInFlight = 256;
// Small files go to the workers in batches, so that a worker is woken once
// for many of them, not once each.
constexpr size_t BatchFiles = 32;
constexpr size_t BatchBytes = SmallEntryMax;
// Stored Deflate blocks hold at most this many bytes each, behind a 5-byte
// header when they begin on a byte boundary.
constexpr size_t StoredBlockSize = 65535;
constexpr size_t StoredBlockHeader = 5;
constexpr size_t StoredChunkBlocks = 16;
// Where a large file is sampled before it is judged incompressible.
constexpr int LargeFileSamples = 8;
// Entries that could reach 4 GiB (with the overhead of stored blocks) get
// ZIP64 sizes.
constexpr uint64_t Zip64Threshold = 0xFF000000u;
constexpr uint16_t FlagUtf8Name = 1u << 11;

// A piece on its way through the workers, in archive order.
struct TQueuedPiece {
    std::unique_ptr<TZipEntryRecord> Header; // on the first piece of an entry only
    TPiece Piece;
    bool Done = false;
    std::string Error;
};

// DOS date and time in local time, clamped to the years the format can hold.
uint32_t DosDateTime(time_t seconds) {
    struct tm local {};
    if (!::localtime_r(&seconds, &local) || local.tm_year < 80) {
        return (0u << 25) | (1u << 21) | (1u << 16); // 1980-01-01 00:00:00
    }
    if (local.tm_year > 207) {
        return (127u << 25) | (12u << 21) | (31u << 16) | (23u << 11) | (59u << 5) | 29u;
    }
    return (static_cast<uint32_t>(local.tm_year - 80) << 25) | (static_cast<uint32_t>(local.tm_mon + 1) << 21) |
           (static_cast<uint32_t>(local.tm_mday) << 16) | (static_cast<uint32_t>(local.tm_hour) << 11) |
           (static_cast<uint32_t>(local.tm_min) << 5) | static_cast<uint32_t>(local.tm_sec / 2);
}

// The size of a Deflate stream of stored blocks only, for `size` bytes.
uint64_t StoredStreamSize(uint64_t size) {
    const uint64_t blocks = std::max<uint64_t>(1, (size + StoredBlockSize - 1) / StoredBlockSize);
    return size + blocks * StoredBlockHeader;
}

void PutLittleEndian(unsigned char* at, uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) {
        at[i] = static_cast<unsigned char>(value >> (8 * i));
    }
}

// Reads up to `size` bytes (fewer only at the end of the file).
size_t ReadFull(int fd, unsigned char* data, size_t size, const std::string& sourcePath) {
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::read(fd, data + done, size - done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            ThrowFileError("Cannot read", sourcePath, errno);
        }
        if (n == 0) {
            break;
        }
        done += static_cast<size_t>(n);
    }
    return done;
}

bool SameFileState(const struct stat& a, const struct stat& b) {
    return a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
           a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// An entry must not be finished from a file that changed while it was read:
// it would be torn.
void CheckUnchanged(int fd, const std::string& sourcePath, const struct stat& info, uint64_t bytesRead) {
    struct stat after {};
    if (::fstat(fd, &after) != 0) {
        ThrowFileError("Cannot read", sourcePath, errno);
    }
    if (bytesRead != static_cast<uint64_t>(info.st_size) || !SameFileState(info, after)) {
        throw TFileChangedWhilePacked(sourcePath);
    }
}

} // namespace

// ---------------------------------------------------------------------------

struct TArchiveWriter::TState {
    TState(const std::filesystem::path& path, const TArchiveWriterOptions& options) : Options(options), File(path) {
        if (options.WantDigests) {
            Hasher.emplace(path, options.WantSha256);
        }
    }
    ~TState() { StopWorkers(); }
    TState(const TState&) = delete;
    TState& operator=(const TState&) = delete;

    TArchiveWriterOptions Options;
    TArchiveFile File;
    std::optional<TArchiveHasher> Hasher; // when the digests are wanted
    std::string Directory;                // the central headers of the entries closed
    uint64_t EntryCount = 0;
    TZipEntryRecord Entry; // the open entry
    uint64_t DataStart = 0;

    std::mutex Mutex;
    std::condition_variable WorkReady;
    std::condition_variable PieceDone;
    std::deque<std::unique_ptr<TQueuedPiece>> InOrder; // submitted and not yet written, in archive order
    std::deque<std::vector<TQueuedPiece*>> Todo;       // batches not yet taken by a worker
    std::vector<TQueuedPiece*> Batch;                  // small files gathered for the next batch
    size_t BatchSize = 0;                              // their bytes
    size_t BytesInFlight = 0;
    bool Stopping = false;
    std::vector<std::thread> Workers;

    uint32_t EntryCrc = 0;
    uint64_t EntrySize = 0;
    uint64_t HeldFrom = 0; // the open entry's local header
    uint64_t HeldTo = 0;
    std::unique_ptr<TPieceCompressor> Probe; // judges large files

    // A bundle limit that the file cannot fit under anyway.
    void CheckLimit(uint64_t end) const {
        if (Options.MaxArchiveSize >= 0 && end > static_cast<uint64_t>(Options.MaxArchiveSize)) {
            throw TArchiveTooLarge();
        }
    }

    void NotifyWritten() {
        if (Options.OnWritten) {
            Options.OnWritten(File.WrittenUpTo(), HeldFrom, HeldTo);
        }
    }

    // Every byte written so far is final: it goes to the hasher and, through
    // OnWritten, to the upload.
    void Release() {
        if (!File.FlushIfLarge()) {
            ThrowFileError("Cannot write the archive", File.Path(), File.Error());
        }
        File.MarkFinal(File.WrittenUpTo());
        if (Hasher) {
            Hasher->Advance(File.WrittenUpTo());
        }
    }

    void WorkerLoop() {
        RunThisThreadInTheBackground();
        TPieceCompressor compressor;
        std::unique_lock lock(Mutex);
        for (;;) {
            WorkReady.wait(lock, [&] { return Stopping || !Todo.empty(); });
            if (Stopping) {
                return;
            }
            const std::vector<TQueuedPiece*> batch = std::move(Todo.front());
            Todo.pop_front();
            lock.unlock();
            for (TQueuedPiece* queued : batch) {
                try {
                    compressor.Compress(queued->Piece);
                } catch (const std::exception& e) {
                    queued->Error = e.what();
                }
            }
            lock.lock();
            bool headDone = false;
            for (TQueuedPiece* queued : batch) {
                queued->Done = true;
                headDone = headDone || InOrder.front().get() == queued;
            }
            // The writer waits only for the head of the archive order: waking
            // it for any other piece costs a switch per small file.
            if (headDone) {
                PieceDone.notify_all();
            }
        }
    }

    void StopWorkers() {
        {
            std::lock_guard lock(Mutex);
            Stopping = true;
        }
        WorkReady.notify_all();
        for (std::thread& worker : Workers) {
            worker.join();
        }
        Workers.clear();
    }

    static size_t Weight(const TQueuedPiece& queued) {
        return queued.Piece.Input.Capacity + queued.Piece.Dictionary.Capacity;
    }

    // Hands the gathered small files to a worker; true when there were any.
    bool PushBatchLocked() {
        if (Batch.empty()) {
            return false;
        }
        Todo.push_back(std::move(Batch));
        Batch.clear();
        BatchSize = 0;
        return true;
    }

    void PushBatch() {
        bool pushed = false;
        {
            std::lock_guard lock(Mutex);
            pushed = PushBatchLocked();
        }
        if (pushed) {
            WorkReady.notify_one();
        }
    }

    // Queues a piece; a small file's joins the batch being gathered, which
    // goes to a worker once full or once anything else is queued.
    void Submit(std::unique_ptr<TQueuedPiece> queued, bool batched) {
        bool wake = false;
        {
            std::lock_guard lock(Mutex);
            BytesInFlight += Weight(*queued);
            if (batched) {
                Batch.push_back(queued.get());
                BatchSize += queued->Piece.Input.Size;
                wake = (Batch.size() >= BatchFiles || BatchSize >= BatchBytes) && PushBatchLocked();
            } else {
                PushBatchLocked();
                Todo.push_back({queued.get()});
                wake = true;
            }
            InOrder.push_back(std::move(queued));
        }
        if (wake) {
            WorkReady.notify_one();
        }
        for (;;) {
            std::unique_ptr<TQueuedPiece> head;
            {
                std::unique_lock lock(Mutex);
                const bool mustWait = BytesInFlight > MaxBytesInFlight || InOrder.size() > MaxPiecesInFlight;
                if (mustWait) {
                    // The head may be in the batch still being gathered.
                    if (PushBatchLocked()) {
                        WorkReady.notify_one();
                    }
                    PieceDone.wait(lock, [&] { return InOrder.front()->Done; });
                } else if (InOrder.empty() || !InOrder.front()->Done) {
                    return;
                }
                head = TakeHead();
            }
            WritePiece(*head);
        }
    }

    void WriteAll() {
        PushBatch();
        for (;;) {
            std::unique_ptr<TQueuedPiece> head;
            {
                std::unique_lock lock(Mutex);
                if (InOrder.empty()) {
                    return;
                }
                PieceDone.wait(lock, [&] { return InOrder.front()->Done; });
                head = TakeHead();
            }
            WritePiece(*head);
        }
    }

    std::unique_ptr<TQueuedPiece> TakeHead() {
        std::unique_ptr<TQueuedPiece> head = std::move(InOrder.front());
        InOrder.pop_front();
        BytesInFlight -= Weight(*head);
        return head;
    }

    void Append(const void* data, size_t size) {
        if (File.Write(data, size) != size) {
            ThrowFileError("Cannot write the archive", File.Path(), File.Error() ? File.Error() : EIO);
        }
    }

    // Writes the entry's local header: with zeros for its CRC and sizes,
    // which stay held until the entry closes, or with them when `final`.
    void OpenEntry(const TZipEntryRecord& record, bool final) {
        Entry = record;
        Entry.LocalHeaderOffset = File.Position();
        const std::string header = LocalHeader(Entry, final);
        Append(header.data(), header.size());
        HeldFrom = final ? 0 : Entry.LocalHeaderOffset;
        HeldTo = final ? 0 : File.Position();
        DataStart = File.Position();
    }

    void WriteData(const unsigned char* data, size_t size) {
        Append(data, size);
        CheckLimit(File.Position());
    }

    void CloseEntry(uint64_t size, uint32_t crc) {
        Entry.Size = size;
        Entry.Crc = crc;
        Entry.CompressedSize = File.Position() - DataStart;
        if (HeldTo > HeldFrom) {
            const std::string header = LocalHeader(Entry, true);
            if (!File.Patch(Entry.LocalHeaderOffset, header.data(), header.size())) {
                ThrowFileError("Cannot write the archive", File.Path(), File.Error() ? File.Error() : EIO);
            }
        }
        AppendCentralHeader(Directory, Entry);
        ++EntryCount;
        // Every byte before the current position is final now that the
        // entry's header holds its sizes and CRC.
        HeldFrom = HeldTo = 0;
        Release();
    }

    void WritePiece(TQueuedPiece& queued) {
        if (!queued.Error.empty()) {
            throw std::runtime_error(queued.Error);
        }
        const TPiece& piece = queued.Piece;
        if (queued.Header) {
            OpenEntry(*queued.Header, false);
            EntryCrc = 0;
            EntrySize = 0;
        }
        WriteData(piece.Output.Data.get(), piece.Output.Size);
        EntryCrc = static_cast<uint32_t>(crc32_combine(EntryCrc, piece.Crc, static_cast<z_off_t>(piece.Input.Size)));
        EntrySize += piece.Input.Size;
        if (piece.Last) {
            CloseEntry(EntrySize, EntryCrc);
        }
        NotifyWritten();
    }

    // A large file whose samples look incompressible, as one entry of stored
    // Deflate blocks: its compressed size follows from its size, and a first
    // pass over the file (from the page cache) gives its CRC, so the local
    // header is final before the data follows it. The digests and the upload
    // then follow the writing instead of waiting for the entry's end.
    void WriteStoredEntry(TZipEntryRecord header, int fd, const std::string& sourcePath, const struct stat& info) {
        const auto size = static_cast<uint64_t>(info.st_size);
        const uint64_t compressed = StoredStreamSize(size);
        TArchiveProgress* context = Options.Progress;
        TBytes input;
        input.Allocate(StoredBlockSize * StoredChunkBlocks);
        uint32_t crc = 0;
        uint64_t offset = 0;
        for (;;) {
            if (context) {
                context->ThrowIfCancelled();
            }
            const ssize_t n = ::pread(fd, input.Data.get(), input.Capacity, static_cast<off_t>(offset));
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0) {
                ThrowFileError("Cannot read", sourcePath, errno);
            }
            if (n == 0) {
                break;
            }
            crc = ZipCrc32(crc, input.Data.get(), static_cast<size_t>(n));
            offset += static_cast<uint64_t>(n);
        }
        if (offset != size) {
            throw TFileChangedWhilePacked(sourcePath);
        }

        WriteAll();
        CheckLimit(File.Position() + compressed);
        header.Crc = crc;
        header.Size = size;
        header.CompressedSize = compressed;
        OpenEntry(header, true);
        Release();
        NotifyWritten();

        // Each block's bytes are read right behind its header, so that the
        // chunk goes to the archive as it was read.
        TBytes chunk;
        chunk.Allocate(StoredChunkBlocks * (StoredBlockHeader + StoredBlockSize));
        uint32_t again = 0;
        uint64_t copied = 0;
        for (bool last = false; !last;) {
            if (context) {
                context->ThrowIfCancelled();
            }
            size_t n = 0;
            chunk.Size = 0;
            for (size_t block = 0; block < StoredChunkBlocks && !last; ++block) {
                unsigned char* out = chunk.Data.get() + chunk.Size;
                const size_t read = ReadFull(fd, out + StoredBlockHeader, StoredBlockSize, sourcePath);
                if (copied + n + read > size) {
                    throw TFileChangedWhilePacked(sourcePath);
                }
                again = ZipCrc32(again, out + StoredBlockHeader, read);
                n += read;
                last = copied + n == size;
                if (read == 0 && !last) {
                    break; // the file ended early: caught below
                }
                out[0] = last ? 1 : 0; // the final block
                PutLittleEndian(out + 1, read, 2);
                PutLittleEndian(out + 3, ~read & 0xFFFFu, 2);
                chunk.Size += StoredBlockHeader + read;
            }
            WriteData(chunk.Data.get(), chunk.Size);
            copied += n;
            if (context) {
                context->AddBytes(static_cast<int64_t>(n));
            }
            Release();
            NotifyWritten();
            if (n == 0) {
                break;
            }
        }
        CheckUnchanged(fd, sourcePath, info, copied);
        if (again != crc) {
            throw TFileChangedWhilePacked(sourcePath);
        }
        CloseEntry(size, crc);
        NotifyWritten();
    }

    bool LooksIncompressibleThroughout(int fd, uint64_t size) {
        // Samples at the start and spread over the file: a disk image or an
        // archive of mixed content shows its compressible parts here, and is
        // compressed piece by piece instead.
        if (!Probe) {
            Probe = std::make_unique<TPieceCompressor>();
        }
        TBytes sample;
        sample.Allocate(64 * 1024);
        for (int i = 0; i < LargeFileSamples; ++i) {
            const uint64_t offset = i == 0 ? 0 : (size - sample.Capacity) / (LargeFileSamples - 1) * i;
            const ssize_t n = ::pread(fd, sample.Data.get(), sample.Capacity, static_cast<off_t>(offset));
            if (n <= 0 || !Probe->LooksIncompressible(sample.Data.get(), static_cast<size_t>(n))) {
                return false;
            }
        }
        return true;
    }
};

TArchiveWriter::TArchiveWriter(const std::filesystem::path& path, const TArchiveWriterOptions& options)
    : FState(std::make_unique<TState>(path, options)) {
    const unsigned workers = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < workers; ++i) {
        FState->Workers.emplace_back([state = FState.get()] { state->WorkerLoop(); });
    }
}

TArchiveWriter::~TArchiveWriter() {
    FState->StopWorkers();
}

void TArchiveWriter::AddFile(const std::string& entryName, const std::string& sourcePath, int fd,
                             const struct stat& info) {
    struct TCloser {
        int Fd;
        ~TCloser() { ::close(Fd); }
    } closer{fd};

    auto header = std::make_unique<TZipEntryRecord>();
    header->Name = entryName;
    header->DosDateTime = DosDateTime(info.st_mtim.tv_sec);
    const uint32_t permissions = info.st_mode & 0777;
    header->ExternalAttributes = ((S_IFREG | permissions) << 16) | ((permissions & S_IWUSR) ? 0u : 1u);
    // Every name is UTF-8, and every entry says so, ASCII names too.
    header->Flags = FlagUtf8Name;
    const auto declared = static_cast<uint64_t>(std::max<off_t>(info.st_size, 0));
    header->Zip64 = StoredStreamSize(declared) >= Zip64Threshold;

    // A piece is full when the read filled its buffer; only then can more
    // follow. A small file gets a buffer of its size (and one byte to see its
    // end), so many small files can be in flight at once.
    TArchiveProgress* context = FState->Options.Progress;
    uint64_t bytesRead = 0;
    auto readPiece = [&](TBytes& buffer, size_t capacity) {
        if (context) {
            context->ThrowIfCancelled();
        }
        buffer.Allocate(capacity);
        buffer.Size = ReadFull(fd, buffer.Data.get(), capacity, sourcePath);
        bytesRead += buffer.Size;
        if (context) {
            context->AddBytes(static_cast<int64_t>(buffer.Size));
        }
        return buffer.Size == capacity;
    };

    if (declared > WholeEntryMax && FState->LooksIncompressibleThroughout(fd, declared)) {
        FState->WriteStoredEntry(*header, fd, sourcePath, info);
        return;
    }

    auto queued = std::make_unique<TQueuedPiece>();
    queued->Header = std::move(header);
    const size_t firstCapacity = declared <= WholeEntryMax ? static_cast<size_t>(declared) + 1 : PieceSize;
    bool full = readPiece(queued->Piece.Input, firstCapacity);
    for (;;) {
        // Read one piece ahead: the last piece must know it is the last, to
        // finish the Deflate stream.
        auto next = std::make_unique<TQueuedPiece>();
        bool nextFull = false;
        if (full) {
            nextFull = readPiece(next->Piece.Input, PieceSize);
        }
        TPiece& piece = queued->Piece;
        piece.Last = next->Piece.Input.Size == 0;
        piece.WholeEntry = piece.Last && queued->Header != nullptr;
        if (piece.Last) {
            CheckUnchanged(fd, sourcePath, info, bytesRead);
        } else {
            const size_t keep = std::min(DictionarySize, piece.Input.Size);
            next->Piece.Dictionary.Allocate(keep);
            std::memcpy(next->Piece.Dictionary.Data.get(), piece.Input.Data.get() + piece.Input.Size - keep, keep);
            next->Piece.Dictionary.Size = keep;
        }
        const bool last = piece.Last;
        FState->Submit(std::move(queued), piece.WholeEntry && piece.Input.Size <= BatchBytes);
        if (last) {
            break;
        }
        queued = std::move(next);
        full = nextFull;
    }
}

void TArchiveWriter::AddFolder(const std::string& entryName, const struct stat& info) {
    TZipEntryRecord header;
    header.Name = entryName.empty() || entryName.back() == '/' ? entryName : entryName + "/";
    header.Method = 0;
    header.DosDateTime = DosDateTime(info.st_mtim.tv_sec);
    const uint32_t permissions = info.st_mode & 0777;
    // The DOS folder attribute (0x10) beside the Unix mode, for readers that look only at it.
    header.ExternalAttributes = ((S_IFDIR | permissions) << 16) | 0x10u;
    header.Flags = FlagUtf8Name;
    // The entries before it are written first: the archive keeps the walk's order.
    FState->WriteAll();
    FState->OpenEntry(header, true);
    FState->CloseEntry(0, 0);
    FState->NotifyWritten();
}

void TArchiveWriter::Close(TArchiveDigests* digests) {
    FState->WriteAll();
    FState->StopWorkers();
    TState& state = *FState;
    const uint64_t directoryOffset = state.File.Position();
    state.Append(state.Directory.data(), state.Directory.size());
    const std::string end = EndRecords(state.EntryCount, directoryOffset, state.Directory.size());
    state.Append(end.data(), end.size());
    state.File.CloseFile();
    state.NotifyWritten();
    if (state.Hasher) {
        state.Hasher->Finish(state.File.Position(), digests);
    }
}

} // namespace kestrow
