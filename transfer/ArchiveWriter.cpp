/*
 * Builds a zip archive whose entries are compressed in parallel. AddFile reads each source file
 * into pieces of up to 512 KiB, and each piece carries the previous 32 KiB of the same file as a
 * preset dictionary. Worker threads deflate the pieces independently into raw blocks that end on a
 * byte boundary, so their outputs join into one Deflate stream. The submitting thread takes
 * finished pieces strictly in archive order and hands them to minizip in raw mode, combining their
 * CRCs itself. minizip writes through TArchiveFile, a write-back buffer over pwrite, and each time
 * an entry closes, TArchiveHasher's thread reads back the part of the file that is final to build
 * MD5 and, optionally, SHA-256. Close drains the pieces, finishes the zip and the file, then waits
 * for the hasher.
 */
#include "transfer/ArchiveWriter.h"

#include "common/FileBytes.h"
#include "common/FileDigest.h"
#include "transfer/JobContext.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <deque>
#include <fcntl.h>
#include <minizip/zip.h>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>
#include <zlib.h>

namespace kestrow {

namespace {

// A piece is the unit of work of one deflate thread; the bounds on what is in
// flight keep the memory of a send small whatever the bundle's size.
constexpr size_t PieceSize = 512 * 1024;
// The size of the Deflate window: a match can point at most this far back, so carrying this many
// preceding bytes lets a piece's matches reach into the piece before it.
constexpr size_t DictionarySize = 32 * 1024;
// Counts the Input and Dictionary capacities of pieces submitted but not yet written. A full piece
// with its dictionary is 544 KiB, so five fit (2720 KiB), and the sixth (3264 KiB) makes Submit
// wait for the oldest piece.
constexpr size_t MaxBytesInFlight = 3 << 20;
// Bounds the queue when many small files each produce one small piece that would never reach the
// byte bound.
constexpr size_t MaxPiecesInFlight = 256;
// The capacity of TArchiveFile's write-back buffer; any single write at least this large bypasses
// the buffer.
constexpr size_t OutputBufferSize = 1 << 20;
// The most bytes the hasher thread reads back per call.
constexpr size_t HashChunkSize = 1 << 20;
// Entries that could reach 4 GiB (with the overhead of stored blocks) get
// ZIP64 sizes.
constexpr uint64_t Zip64Threshold = 0xFF000000u;
// The same level and memory level are declared to minizip in each entry header; minizip itself
// compresses nothing, because entries are opened in raw mode.
constexpr int DeflateLevel = 6;
constexpr int MemLevel = 8;
// Made by Unix (3), format version 3.0: readers then take the high 16 bits of
// the external attributes as the file's mode.
constexpr uLong VersionMadeByUnix = (3u << 8) | 30u;
// General purpose bit 11 of the zip format marks the entry's name as UTF-8.
constexpr uLong FlagUtf8Name = 1u << 11;

// Wraps an errno value with the path into a filesystem_error, so callers see both the file and the
// system's reason.
[[noreturn]] void ThrowFileError(const std::string& what, const std::string& path, int error) {
    throw std::filesystem::filesystem_error(what, std::filesystem::path(path),
                                            std::error_code(error, std::generic_category()));
}

// A byte buffer that is allocated without being cleared.
struct TBytes {
    // Allocate keeps the old block when it is large enough and drops its contents when it grows,
    // so a caller that needs the bytes must copy them first, as Grow does.
    std::unique_ptr<unsigned char[]> Data;
    size_t Size = 0;
    size_t Capacity = 0;

    void Allocate(size_t capacity) {
        if (capacity > Capacity) {
            Data.reset(new unsigned char[capacity]);
            Capacity = capacity;
        }
        Size = 0;
    }
};

// What minizip needs to open an entry. It travels on the entry's first piece, so the entry is
// opened only when that piece reaches the head of the queue in order.
struct TEntryHeader {
    std::string Name;
    zip_fileinfo Info{};
    uLong Flags = 0;
    int Zip64 = 0;
};

// Input and Dictionary are not changed after Submit, so the in-flight accounting can subtract
// their capacities later. Workers fill Output, Crc and Error, and Done is set under the state's
// mutex.
struct TPiece {
    std::unique_ptr<TEntryHeader> Header; // on the first piece of an entry only
    bool Last = false;
    TBytes Dictionary; // the uncompressed bytes just before this piece, same entry
    TBytes Input;
    TBytes Output; // raw Deflate; ends on a byte boundary, or finishes the stream
    // The CRC of this piece's Input alone; WritePiece joins it to the entry's running CRC.
    uLong Crc = 0;
    bool Done = false;
    std::string Error;
};

// DOS date and time in local time, clamped to the years the format can hold.
uLong DosDateTime(time_t seconds) {
    // When localtime_r fails, the time is also treated as earlier than the first year DOS can
    // hold.
    struct tm local {};
    if (!::localtime_r(&seconds, &local) || local.tm_year < 80) {
        return (0u << 25) | (1u << 21) | (1u << 16); // 1980-01-01 00:00:00
    }
    // tm_year 207 is 127 years after 1980, the most the 7-bit year field holds; later times become
    // the field's largest value, the last second of that year.
    if (local.tm_year > 207) {
        return (127u << 25) | (12u << 21) | (31u << 16) | (23u << 11) | (59u << 5) | 29u;
    }
    // The fields are packed from the high bits down: years since 1980, month, day, hour, minute,
    // and seconds halved into 5 bits, so an odd second rounds down.
    return (static_cast<uLong>(local.tm_year - 80) << 25) | (static_cast<uLong>(local.tm_mon + 1) << 21) |
           (static_cast<uLong>(local.tm_mday) << 16) | (static_cast<uLong>(local.tm_hour) << 11) |
           (static_cast<uLong>(local.tm_min) << 5) | static_cast<uLong>(local.tm_sec / 2);
}

// ---------------------------------------------------------------------------
// The archive file under minizip: a write-back buffer over pwrite, so that
// minizip's many small header writes cost no system call each, and so that the
// writer knows which part of the file has reached the kernel for the hasher.

class TArchiveFile {
public:
    explicit TArchiveFile(const std::filesystem::path& path) : FPath(path.string()) {
        // O_EXCL makes creation fail if the path exists, so an existing file is never overwritten;
        // the new file is readable only by its owner.
        FFd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (FFd < 0) {
            ThrowFileError("Cannot create the archive", FPath, errno);
        }
        FBuffer.Allocate(OutputBufferSize);
    }
    ~TArchiveFile() {
        if (FFd >= 0) {
            ::close(FFd);
        }
    }

    // There are three cases, tried in order. A write entirely inside the buffered range overwrites
    // it in place, which is how a local header minizip seeks back to rewrite gets patched. A write
    // right at the buffer's end that fits is appended. Anything else flushes first. For example,
    // with bytes [1000, 1500) buffered, 30 bytes at 1010 are patched, a write at 1500 is appended,
    // and a write at 900 flushes and starts a new buffer at 900. Returning 0 makes minizip fail
    // the call.
    size_t Write(const void* data, size_t size) {
        const auto* bytes = static_cast<const unsigned char*>(data);
        const uint64_t bufferEnd = FBufferStart + FBuffer.Size;
        if (FBuffer.Size > 0 && FPosition >= FBufferStart && FPosition + size <= bufferEnd) {
            std::memcpy(FBuffer.Data.get() + (FPosition - FBufferStart), bytes, size); // a header rewritten
        } else if (FBuffer.Size > 0 && FPosition == bufferEnd && FBuffer.Size + size <= FBuffer.Capacity) {
            std::memcpy(FBuffer.Data.get() + FBuffer.Size, bytes, size);
            FBuffer.Size += size;
        } else {
            if (!Flush()) {
                return 0;
            }
            // After the flush, a block at least the buffer's size goes straight to pwrite without
            // being copied.
            if (size >= FBuffer.Capacity) {
                if (!WriteAt(bytes, size, FPosition)) {
                    return 0;
                }
            } else {
                FBufferStart = FPosition;
                std::memcpy(FBuffer.Data.get(), bytes, size);
                FBuffer.Size = size;
            }
        }
        FPosition += size;
        FEnd = std::max(FEnd, FPosition);
        return size;
    }

    // Once FError is set, every later Flush returns false even with an empty buffer, so a write
    // error cannot be missed by a later successful call.
    bool Flush() {
        if (FBuffer.Size > 0 && !WriteAt(FBuffer.Data.get(), FBuffer.Size, FBufferStart)) {
            return false;
        }
        FBuffer.Size = 0;
        return FError == 0;
    }

    // Everything before this offset is in the kernel.
    uint64_t WrittenUpTo() const { return FBuffer.Size > 0 ? std::min(FBufferStart, FPosition) : FPosition; }
    // A quarter of the buffer, 256 KiB; after an entry closes, only a buffer this full is flushed
    // early for the hasher, so small entries keep sharing one system call.
    bool BufferIsLarge() const { return FBuffer.Size >= OutputBufferSize / 4; }

    // Seeking only moves the logical position; nothing reaches the kernel until the next write or
    // flush.
    void Seek(uint64_t position) { FPosition = position; }
    uint64_t Position() const { return FPosition; }
    uint64_t End() const { return FEnd; }
    int Error() const { return FError; }
    const std::string& Path() const { return FPath; }

    // The descriptor is closed even when the flush failed, and FFd is cleared first so the
    // destructor does not close it again. The first error recorded is the one thrown.
    void CloseFile() {
        const bool flushed = Flush();
        const int fd = FFd;
        FFd = -1;
        if (::close(fd) != 0 && FError == 0) {
            FError = errno;
        }
        if (!flushed || FError != 0) {
            ThrowFileError("Cannot write the archive", FPath, FError);
        }
    }

private:
    // Loops until every byte is written, retrying interrupted calls and continuing after short
    // writes; any other failure is kept in FError.
    bool WriteAt(const unsigned char* data, size_t size, uint64_t offset) {
        while (size > 0) {
            const ssize_t n = ::pwrite(FFd, data, size, static_cast<off_t>(offset));
            if (n < 0) {
                if (errno == EINTR) {
                    continue;
                }
                FError = errno;
                return false;
            }
            data += n;
            size -= static_cast<size_t>(n);
            offset += static_cast<uint64_t>(n);
        }
        return true;
    }

    std::string FPath;
    int FFd = -1;
    TBytes FBuffer;
    uint64_t FBufferStart = 0;
    uint64_t FPosition = 0;
    // The highest offset ever written; SEEK_END and the archive size limit use it, not the current
    // position.
    uint64_t FEnd = 0;
    int FError = 0;
};

// opaque is the TArchiveFile given to the constructor's callback table, so every callback below
// receives it as its stream. The file is already open, and the path is ignored.
voidpf ZCALLBACK OpenArchiveFile(voidpf opaque, const void*, int) {
    return opaque;
}

// The archive is only written; minizip gets no bytes back from a read.
uLong ZCALLBACK ReadArchiveFile(voidpf, voidpf, void*, uLong) {
    return 0;
}

uLong ZCALLBACK WriteArchiveFile(voidpf, voidpf stream, const void* buffer, uLong size) {
    return static_cast<uLong>(static_cast<TArchiveFile*>(stream)->Write(buffer, size));
}

ZPOS64_T ZCALLBACK TellArchiveFile(voidpf, voidpf stream) {
    return static_cast<TArchiveFile*>(stream)->Position();
}

// Positions are not checked against the file: seeking past End only takes effect on the next
// write.
long ZCALLBACK SeekArchiveFile(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
    auto* file = static_cast<TArchiveFile*>(stream);
    switch (origin) {
    case ZLIB_FILEFUNC_SEEK_SET:
        file->Seek(offset);
        return 0;
    case ZLIB_FILEFUNC_SEEK_CUR:
        file->Seek(file->Position() + offset);
        return 0;
    case ZLIB_FILEFUNC_SEEK_END:
        file->Seek(file->End() + offset);
        return 0;
    default:
        return -1;
    }
}

// This only flushes; the descriptor is closed later by CloseFile, which reports its own errors.
int ZCALLBACK CloseArchiveFile(voidpf, voidpf stream) {
    return static_cast<TArchiveFile*>(stream)->Flush() ? 0 : -1;
}

// This is the sticky errno of the first failed write, or 0.
int ZCALLBACK ArchiveFileError(voidpf, voidpf stream) {
    return static_cast<TArchiveFile*>(stream)->Error();
}

// ---------------------------------------------------------------------------
// Digests of the archive, fed from the part of the file that is final (all
// entries closed so far) while the next entries are being compressed.

class TArchiveHasher {
public:
    // A second, read-only descriptor on the file TArchiveFile has just created; TState declares
    // File before Hasher so that the file exists here. The thread starts at once and sleeps until
    // Advance gives it a target.
    TArchiveHasher(const std::filesystem::path& path, bool wantSha256)
        : FWantSha256(wantSha256), FMd5(TDigestKind::dkMd5), FSha256(TDigestKind::dkSha256) {
        FFd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (FFd < 0) {
            ThrowFileError("Cannot read the archive", path.string(), errno);
        }
        FThread = std::thread([this] { Run(); });
    }
    // Stops the thread whether or not it has caught up, and joins it before closing the descriptor
    // it reads from.
    ~TArchiveHasher() {
        {
            std::lock_guard lock(FMutex);
            FStop = true;
        }
        FWake.notify_all();
        FThread.join();
        ::close(FFd);
    }

    // Only raises the target, so an out-of-order or repeated call never makes the thread re-read
    // bytes.
    void Advance(uint64_t upTo) {
        {
            std::lock_guard lock(FMutex);
            FTarget = std::max(FTarget, upTo);
        }
        FWake.notify_all();
    }

    // Blocks until every byte up to end is hashed or a read failed. The digests are finished only
    // after the thread has caught up and gone back to waiting, so nothing updates them meanwhile.
    void Finish(uint64_t end, TBundleDigests* digests) {
        {
            std::unique_lock lock(FMutex);
            FTarget = std::max(FTarget, end);
            FFinishing = true;
            FWake.notify_all();
            FIdle.wait(lock, [&] { return FHashed >= FTarget || FError != 0; });
            if (FError != 0) {
                throw std::system_error(FError, std::generic_category(), "Cannot read the archive back");
            }
        }
        if (digests) {
            digests->Md5Hex = FMd5.FinishHex();
            digests->Sha256Hex = FWantSha256 ? FSha256.FinishHex() : std::string();
        }
    }

private:
    // The lock is released around each read so that Advance and Finish are not held up by disk
    // I/O; FHashed changes only under the lock.
    void Run() {
        TBytes buffer;
        buffer.Allocate(HashChunkSize);
        std::unique_lock lock(FMutex);
        for (;;) {
            // A stop request wins even with bytes left to hash.
            FWake.wait(lock, [&] { return FStop || FHashed < FTarget; });
            if (FStop) {
                return;
            }
            const uint64_t from = FHashed;
            const size_t size = static_cast<size_t>(std::min<uint64_t>(FTarget - from, HashChunkSize));
            lock.unlock();
            const ssize_t n = ReadAt(FFd, buffer.Data.get(), size, from);
            // A read returning zero bytes means the file holds fewer bytes than the target
            // promised, and is recorded as EIO.
            const int readError = n < 0 ? errno : (n == 0 ? EIO : 0);
            if (readError == 0) {
                FMd5.Update(buffer.Data.get(), static_cast<size_t>(n));
                if (FWantSha256) {
                    FSha256.Update(buffer.Data.get(), static_cast<size_t>(n));
                }
            }
            lock.lock();
            if (readError != 0) {
                FError = readError;
                FIdle.notify_all();
                return;
            }
            FHashed += static_cast<uint64_t>(n);
            // Finish waits on FIdle only after it sets FFinishing, so there is no need to wake it
            // earlier.
            if (FFinishing && FHashed >= FTarget) {
                FIdle.notify_all();
            }
        }
    }

    bool FWantSha256;
    TDigest FMd5;
    TDigest FSha256;
    int FFd = -1;
    std::mutex FMutex;
    std::condition_variable FWake;
    std::condition_variable FIdle;
    uint64_t FTarget = 0;
    uint64_t FHashed = 0;
    bool FFinishing = false;
    bool FStop = false;
    int FError = 0;
    std::thread FThread;
};

// ---------------------------------------------------------------------------
// Compression of one piece, in a worker thread.

class TCompressor {
public:
    // There are three raw Deflate streams (negative window bits: no zlib header or trailer, which
    // zip entries do not carry). One is for normal pieces, one at level 0 for incompressible
    // pieces, and one at level 1 for the quick trial. The trial's output buffer covers the bound
    // for a 32 KiB sample.
    TCompressor() {
        Init(FDeflate, DeflateLevel);
        Init(FStored, 0);
        Init(FProbe, 1);
        FProbeOutput.Allocate(deflateBound(&FProbe, ProbeSize) + 64);
    }
    ~TCompressor() {
        deflateEnd(&FDeflate);
        deflateEnd(&FStored);
        deflateEnd(&FProbe);
    }
    TCompressor(const TCompressor&) = delete;
    TCompressor& operator=(const TCompressor&) = delete;

    void Compress(TPiece& piece) {
        const unsigned char* in = piece.Input.Data.get();
        const size_t size = piece.Input.Size;
        // The CRC of this piece's bytes alone, computed here in the worker so that the writing
        // thread only combines them.
        piece.Crc = crc32_z(0, in, size);
        // Pieces under 4096 bytes are never tested and always take the normal stream.
        const bool stored = size >= MinProbedSize && LooksIncompressible(in, size);
        z_stream& stream = stored ? FStored : FDeflate;
        Check(deflateReset(&stream));
        // Stored blocks never refer back to earlier data, so only the normal stream gets the
        // previous piece's bytes as its dictionary.
        if (!stored && piece.Dictionary.Size > 0) {
            Check(deflateSetDictionary(&stream, piece.Dictionary.Data.get(), static_cast<uInt>(piece.Dictionary.Size)));
        }
        // The bound covers one finished stream; a sync flush adds an empty
        // stored block, hence the margin.
        piece.Output.Allocate(deflateBound(&stream, static_cast<uLong>(size)) + 64);
        stream.next_in = const_cast<Bytef*>(in);
        stream.avail_in = static_cast<uInt>(size);
        stream.next_out = piece.Output.Data.get();
        stream.avail_out = static_cast<uInt>(piece.Output.Capacity);
        // A sync flush ends the output on a byte boundary without marking a final block, so the
        // next piece's output can follow it directly; only the entry's last piece finishes the
        // stream.
        const int flush = piece.Last ? Z_FINISH : Z_SYNC_FLUSH;
        for (;;) {
            const int rc = deflate(&stream, flush);
            if (rc == Z_STREAM_END) {
                break;
            }
            // Z_BUF_ERROR only means no progress was possible for lack of output space, which the
            // loop fixes by growing the buffer.
            if (rc != Z_OK && rc != Z_BUF_ERROR) {
                Check(rc);
            }
            // A sync flush is complete once all input is consumed and the output still has room,
            // since deflate then has nothing pending.
            if (flush == Z_SYNC_FLUSH && stream.avail_in == 0 && stream.avail_out > 0) {
                break;
            }
            if (stream.avail_out == 0) {
                Grow(piece.Output, stream);
            }
        }
        // The piece's compressed length is the capacity minus whatever deflate left unused.
        piece.Output.Size = piece.Output.Capacity - stream.avail_out;
    }

private:
    static constexpr size_t MinProbedSize = 4096;
    static constexpr size_t ProbeSize = 32 * 1024;

    static void Init(z_stream& stream, int level) {
        stream = z_stream{};
        if (deflateInit2(&stream, level, Z_DEFLATED, -MAX_WBITS, MemLevel, Z_DEFAULT_STRATEGY) != Z_OK) {
            throw std::runtime_error("Cannot start the Deflate compressor");
        }
    }

    static void Check(int rc) {
        if (rc != Z_OK) {
            throw std::runtime_error(std::string("Deflate failed: ") + zError(rc));
        }
    }

    // The buffer doubles. The used bytes are copied by hand because TBytes::Allocate does not keep
    // contents, and next_out is moved onto the new block.
    static void Grow(TBytes& output, z_stream& stream) {
        const size_t used = output.Capacity - stream.avail_out;
        TBytes larger;
        larger.Allocate(output.Capacity * 2);
        std::memcpy(larger.Data.get(), output.Data.get(), used);
        output = std::move(larger);
        stream.next_out = output.Data.get() + used;
        stream.avail_out = static_cast<uInt>(output.Capacity - used);
    }

    // Random or already compressed data: its bytes are spread evenly, and a
    // fast trial on a sample finds no repeats either. Such a piece is written
    // as stored blocks at copying speed instead of being searched for matches.
    bool LooksIncompressible(const unsigned char* data, size_t size) {
        // Four count tables let consecutive bytes update different counters; table 0 also takes
        // the tail of fewer than four bytes.
        uint32_t counts[4][256] = {};
        size_t i = 0;
        for (; i + 4 <= size; i += 4) {
            ++counts[0][data[i]];
            ++counts[1][data[i + 1]];
            ++counts[2][data[i + 2]];
            ++counts[3][data[i + 3]];
        }
        for (; i < size; ++i) {
            ++counts[0][data[i]];
        }
        // This is Shannon entropy in bits per byte, at most 8. Evenly spread bytes come near 8,
        // while typical text falls well below the 7.9 cutoff.
        double entropy = 0;
        for (int b = 0; b < 256; ++b) {
            const uint32_t count = counts[0][b] + counts[1][b] + counts[2][b] + counts[3][b];
            if (count > 0) {
                const double p = static_cast<double>(count) / static_cast<double>(size);
                entropy -= p * std::log2(p);
            }
        }
        if (entropy < 7.9) {
            return false;
        }
        const size_t sample = std::min(size, ProbeSize);
        // Any failure of the trial counts as compressible, so the piece takes the normal path.
        if (deflateReset(&FProbe) != Z_OK) {
            return false;
        }
        FProbe.next_in = const_cast<Bytef*>(data);
        FProbe.avail_in = static_cast<uInt>(sample);
        FProbe.next_out = FProbeOutput.Data.get();
        FProbe.avail_out = static_cast<uInt>(FProbeOutput.Capacity);
        if (deflate(&FProbe, Z_FINISH) != Z_STREAM_END) {
            return false;
        }
        const size_t compressed = FProbeOutput.Capacity - FProbe.avail_out;
        // The piece counts as incompressible when the trial saves under 3%. For a 32768-byte
        // sample, that means output of at least 31785 bytes, since 31785 × 100 is the first
        // product to reach 32768 × 97.
        return compressed * 100 >= sample * 97;
    }

    z_stream FDeflate{};
    z_stream FStored{};
    z_stream FProbe{};
    TBytes FProbeOutput;
};

} // namespace

// ---------------------------------------------------------------------------

struct TArchiveWriter::TState {
    // The member order matters: File creates the archive before Hasher opens it, and in
    // destruction the hasher's thread is joined before File closes its descriptor.
    TState(const std::filesystem::path& path, const TArchiveWriterOptions& options)
        : Options(options), File(path), Hasher(path, options.WantSha256) {}
    // Workers are joined before the mutex, condition variables and queues they use are destroyed.
    ~TState() { StopWorkers(); }
    TState(const TState&) = delete;
    TState& operator=(const TState&) = delete;

    TArchiveWriterOptions Options;
    TArchiveFile File;
    TArchiveHasher Hasher;
    zipFile Zip = nullptr;

    std::mutex Mutex;
    std::condition_variable WorkReady;
    std::condition_variable PieceDone;
    std::deque<std::unique_ptr<TPiece>> InOrder; // submitted and not yet written, in archive order
    std::deque<TPiece*> Todo;                    // not yet taken by a worker
    size_t BytesInFlight = 0;
    bool Stopping = false;
    std::vector<std::thread> Workers;

    uLong EntryCrc = 0;
    uint64_t EntrySize = 0;
    // minizip rewrites the open entry's local header when the entry closes, so OnWritten is told
    // that these bytes are not final yet; both are 0 between entries.
    uint64_t HeldFrom = 0; // the open entry's local header
    uint64_t HeldTo = 0;

    // Reports how far the file has reached the kernel, with the held header range; what the
    // callback does with them is up to the options.
    void NotifyWritten() {
        if (Options.OnWritten) {
            Options.OnWritten(File.WrittenUpTo(), HeldFrom, HeldTo);
        }
    }

    // Each worker has its own TCompressor, so no z_stream is shared. An exception is kept in the
    // piece instead of ending the thread, and it surfaces when WritePiece reaches that piece.
    void WorkerLoop() {
        TCompressor compressor;
        std::unique_lock lock(Mutex);
        for (;;) {
            WorkReady.wait(lock, [&] { return Stopping || !Todo.empty(); });
            if (Stopping) {
                return;
            }
            TPiece* piece = Todo.front();
            Todo.pop_front();
            lock.unlock();
            try {
                compressor.Compress(*piece);
            } catch (const std::exception& e) {
                piece->Error = e.what();
            }
            lock.lock();
            piece->Done = true;
            PieceDone.notify_all();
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

    // After queueing, writes every finished piece at the head, in order. It blocks only while the
    // bounds are exceeded, and then only on the oldest piece, because output must follow archive
    // order even when later pieces finish first. It returns once the head is unfinished and the
    // queue is within bounds.
    void Submit(std::unique_ptr<TPiece> piece) {
        {
            std::lock_guard lock(Mutex);
            BytesInFlight += piece->Input.Capacity + piece->Dictionary.Capacity;
            Todo.push_back(piece.get());
            InOrder.push_back(std::move(piece));
        }
        WorkReady.notify_one();
        for (;;) {
            std::unique_ptr<TPiece> head;
            {
                std::unique_lock lock(Mutex);
                const bool mustWait = BytesInFlight > MaxBytesInFlight || InOrder.size() > MaxPiecesInFlight;
                if (mustWait) {
                    PieceDone.wait(lock, [&] { return InOrder.front()->Done; });
                } else if (InOrder.empty() || !InOrder.front()->Done) {
                    return;
                }
                head = TakeHead();
            }
            WritePiece(*head);
        }
    }

    // Waits for and writes each remaining piece in order, so every submitted piece is written, or
    // its error thrown, before the zip is closed.
    void WriteAll() {
        for (;;) {
            std::unique_ptr<TPiece> head;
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

    std::unique_ptr<TPiece> TakeHead() {
        std::unique_ptr<TPiece> head = std::move(InOrder.front());
        InOrder.pop_front();
        // This subtracts exactly what Submit added, since Input and Dictionary capacities do not
        // change after submission.
        BytesInFlight -= head->Input.Capacity + head->Dictionary.Capacity;
        return head;
    }

    // When the file layer recorded an errno, that is reported as a filesystem_error; otherwise
    // minizip's own code is.
    void CheckZip(int rc, const char* what) {
        if (rc != ZIP_OK) {
            if (File.Error() != 0) {
                ThrowFileError("Cannot write the archive", File.Path(), File.Error());
            }
            throw std::runtime_error(std::string(what) + " (zip error " + std::to_string(rc) + "): " + File.Path());
        }
    }

    void WritePiece(TPiece& piece) {
        if (!piece.Error.empty()) {
            throw std::runtime_error(piece.Error);
        }
        if (piece.Header) {
            const TEntryHeader& h = *piece.Header;
            HeldFrom = File.Position();
            // The argument after the level is raw = 1, so minizip stores the given bytes
            // unchanged, writes no CRC or size of its own, and expects both at close.
            CheckZip(zipOpenNewFileInZip4_64(Zip, h.Name.c_str(), &h.Info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                                             DeflateLevel, 1, -MAX_WBITS, MemLevel, Z_DEFAULT_STRATEGY, nullptr, 0,
                                             VersionMadeByUnix, h.Flags, h.Zip64),
                     "Cannot add an entry to the archive");
            HeldTo = File.Position();
            EntryCrc = 0;
            EntrySize = 0;
        }
        if (piece.Output.Size > 0) {
            CheckZip(zipWriteInFileInZip(Zip, piece.Output.Data.get(), static_cast<unsigned>(piece.Output.Size)),
                     "Cannot write an entry of the archive");
        }
        // The limit is checked against the file's end after every piece, so an oversized bundle
        // stops early; a negative MaxArchiveSize disables the check.
        if (Options.MaxArchiveSize >= 0 && File.End() > static_cast<uint64_t>(Options.MaxArchiveSize)) {
            throw TBundleTooLarge();
        }
        // Joins CRCs by length instead of rehashing. With pieces A and B, combining crc(A) with
        // crc(B) over B's uncompressed length gives crc(AB); it must be Input.Size, not the
        // compressed size.
        EntryCrc = crc32_combine(EntryCrc, piece.Crc, static_cast<z_off_t>(piece.Input.Size));
        EntrySize += piece.Input.Size;
        if (piece.Last) {
            // In raw mode the uncompressed size and CRC come from here, while minizip knows the
            // compressed size from what it wrote.
            CheckZip(zipCloseFileInZipRaw64(Zip, EntrySize, EntryCrc), "Cannot finish an entry of the archive");
            // Every byte before the current position is final now that the
            // entry's header holds its sizes and CRC.
            if (File.BufferIsLarge() && !File.Flush()) {
                ThrowFileError("Cannot write the archive", File.Path(), File.Error());
            }
            // Everything before the current position is now final, so the hasher may read up to
            // what has reached the kernel.
            Hasher.Advance(File.WrittenUpTo());
            HeldFrom = HeldTo = 0;
        }
        NotifyWritten();
    }
};

TArchiveWriter::TArchiveWriter(const std::filesystem::path& path, const TArchiveWriterOptions& options)
    : FState(std::make_unique<TState>(path, options)) {
    // All of minizip's I/O goes through the TArchiveFile, and reads always return nothing.
    zlib_filefunc64_def functions{};
    functions.zopen64_file = OpenArchiveFile;
    functions.zread_file = ReadArchiveFile;
    functions.zwrite_file = WriteArchiveFile;
    functions.ztell64_file = TellArchiveFile;
    functions.zseek64_file = SeekArchiveFile;
    functions.zclose_file = CloseArchiveFile;
    functions.zerror_file = ArchiveFileError;
    functions.opaque = &FState->File;
    // The path only reaches OpenArchiveFile, which ignores it. When no file error was recorded,
    // the failure is reported as EIO.
    FState->Zip = zipOpen2_64(path.c_str(), APPEND_STATUS_CREATE, nullptr, &functions);
    if (!FState->Zip) {
        ThrowFileError("Cannot create the archive", path.string(), FState->File.Error() ? FState->File.Error() : EIO);
    }
    // hardware_concurrency may return 0, so at least one worker starts.
    const unsigned workers = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < workers; ++i) {
        // The raw state pointer stays valid because both the destructor and Close join the workers
        // before FState can go.
        FState->Workers.emplace_back([state = FState.get()] { state->WorkerLoop(); });
    }
}

// Pending pieces are dropped unwritten, and zipClose's result is ignored here; Close sets Zip to
// null, so a closed writer skips it.
TArchiveWriter::~TArchiveWriter() {
    FState->StopWorkers();
    if (FState->Zip) {
        (void)zipClose(FState->Zip, nullptr);
    }
}

// AddFile owns fd from the start: TCloser closes it on every exit, exceptions included.
void TArchiveWriter::AddFile(const std::string& entryName, const std::string& sourcePath, int fd,
                             const struct stat& info) {
    struct TCloser {
        int Fd;
        ~TCloser() { ::close(Fd); }
    } closer{fd};

    auto header = std::make_unique<TEntryHeader>();
    header->Name = entryName;
    header->Info.dosDate = DosDateTime(info.st_mtim.tv_sec);
    const uLong permissions = info.st_mode & 0777;
    // The high 16 bits hold the Unix mode with the regular-file type, and the low bit is the DOS
    // read-only attribute, set when the owner cannot write. For example, 0644 gives a low bit of 0
    // and 0444 gives 1.
    header->Info.external_fa = ((S_IFREG | permissions) << 16) | ((permissions & S_IWUSR) ? 0u : 1u);
    // Every name is UTF-8, and every entry says so, ASCII names too.
    header->Flags = FlagUtf8Name;
    // The local header is written before the data, so ZIP64 sizes are chosen up front from the
    // declared size, with room below 4 GiB for stored-block overhead.
    header->Zip64 = static_cast<uint64_t>(info.st_size) >= Zip64Threshold ? 1 : 0;

    // A piece is full when the read filled its buffer; only then can more
    // follow. A small file gets a buffer of its size (and one byte to see its
    // end), so many small files can be in flight at once.
    TJobContext* context = FState->Options.Context;
    uint64_t bytesRead = 0;
    // Checks for cancel before each piece, then reads until the buffer is full or the file ends.
    // Progress counts bytes read, not bytes written to the archive.
    auto readPiece = [&](TBytes& buffer, size_t capacity) {
        if (context) {
            context->ThrowIfCancelled();
        }
        buffer.Allocate(capacity);
        while (buffer.Size < capacity) {
            const ssize_t n = ::read(fd, buffer.Data.get() + buffer.Size, capacity - buffer.Size);
            if (n < 0) {
                if (errno == EINTR) {
                    continue;
                }
                ThrowFileError("Cannot read", sourcePath, errno);
            }
            if (n == 0) {
                break;
            }
            buffer.Size += static_cast<size_t>(n);
        }
        bytesRead += buffer.Size;
        if (context) {
            context->AddBytes(static_cast<int64_t>(buffer.Size));
        }
        return buffer.Size == capacity;
    };

    auto piece = std::make_unique<TPiece>();
    piece->Header = std::move(header);
    // A 100-byte file gets capacity 101 and reads 100, so it is not full and nothing more is read.
    // An empty file gets capacity 1 and becomes a single empty last piece that Z_FINISH still
    // closes properly. A file of exactly PieceSize fills its piece, and the look-ahead read finds
    // nothing.
    const size_t firstCapacity = info.st_size >= 0 && static_cast<uint64_t>(info.st_size) < PieceSize
                                     ? static_cast<size_t>(info.st_size) + 1
                                     : PieceSize;
    bool full = readPiece(piece->Input, firstCapacity);
    for (;;) {
        // Read one piece ahead: the last piece must know it is the last, to
        // finish the Deflate stream.
        auto next = std::make_unique<TPiece>();
        bool nextFull = false;
        if (full) {
            nextFull = readPiece(next->Input, PieceSize);
        }
        // A piece is last when the look-ahead read nothing, including when no look-ahead was made
        // because this piece was not full.
        piece->Last = next->Input.Size == 0;
        if (piece->Last) {
            // At the end of the file: an entry whose file changed while it was
            // read would be torn, so it must not be finished.
            struct stat after {};
            if (::fstat(fd, &after) != 0) {
                ThrowFileError("Cannot read", sourcePath, errno);
            }
            // The byte count, size, modification time and change time must all match the stat
            // taken before reading. Any difference throws before the last piece is submitted, so
            // the entry is never closed.
            if (bytesRead != static_cast<uint64_t>(info.st_size) || after.st_size != info.st_size ||
                after.st_mtim.tv_sec != info.st_mtim.tv_sec || after.st_mtim.tv_nsec != info.st_mtim.tv_nsec ||
                after.st_ctim.tv_sec != info.st_ctim.tv_sec || after.st_ctim.tv_nsec != info.st_ctim.tv_nsec) {
                throw TFileChangedWhilePacked(sourcePath);
            }
        } else {
            // The next piece gets the last up to 32 KiB of this one: 32768 bytes from a full
            // piece, or the whole piece when it is shorter.
            const size_t keep = std::min(DictionarySize, piece->Input.Size);
            next->Dictionary.Allocate(keep);
            std::memcpy(next->Dictionary.Data.get(), piece->Input.Data.get() + piece->Input.Size - keep, keep);
            next->Dictionary.Size = keep;
        }
        // Last is read before the piece is moved into Submit.
        const bool last = piece->Last;
        FState->Submit(std::move(piece));
        if (last) {
            break;
        }
        piece = std::move(next);
        full = nextFull;
    }
}

void TArchiveWriter::Close(TBundleDigests* digests) {
    // The order matters: every piece must be written before the workers stop, and the zip must be
    // closed (writing the central directory through TArchiveFile) before the file is flushed and
    // closed.
    FState->WriteAll();
    FState->StopWorkers();
    const int rc = zipClose(FState->Zip, nullptr);
    FState->Zip = nullptr;
    FState->CheckZip(rc, "Cannot finish the archive");
    FState->File.CloseFile();
    // With no entry open, the held range is 0, so this reports the whole file as final.
    FState->NotifyWritten();
    // The hasher runs to End, which includes the central directory, and only after CloseFile has
    // flushed every byte to the kernel.
    FState->Hasher.Finish(FState->File.End(), digests);
}

} // namespace kestrow
