#include "zip/ArchiveSource.h"

#include "common/FileBytes.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrow {

// minizip reads each header field by field: small reads are served from
// windows read ahead over bytes that are there already, instead of a system
// call each. There are two: for each entry, minizip reads its central header
// near the archive's end and then its local header, and one window each
// keeps both regions from being read again entry after entry. The windows
// serve the entries' data too, so that a small entry's data, which follows
// its header, is not read twice.
class TArchiveStream {
public:
    virtual ~TArchiveStream() = default;

    virtual uint64_t Size() const = 0;
    // How many bytes from the offset can be read now, without waiting.
    virtual uint64_t ReadableAt(uint64_t offset) const { return offset < Size() ? Size() - offset : 0; }

    // Up to `size` bytes from the offset, through the windows.
    size_t ReadAt(uint64_t offset, void* buffer, size_t size) {
        auto* out = static_cast<char*>(buffer);
        TWindow* window = nullptr;
        if (size < SmallRead) {
            window = Covering(offset, size);
            const uint64_t readable = window ? 0 : std::min<uint64_t>(ReadableAt(offset), ReadAheadSize);
            if (!window && readable >= size) {
                // The window used least recently is read again.
                window = FWindows[0].LastUse <= FWindows[1].LastUse ? &FWindows[0] : &FWindows[1];
                if (!window->Bytes) {
                    window->Bytes = std::make_unique<char[]>(ReadAheadSize);
                }
                window->Start = offset;
                window->Size = Fetch(offset, window->Bytes.get(), static_cast<size_t>(readable));
            }
        }
        if (!window) {
            window = Holding(offset);
        }
        size_t done = 0;
        if (window) {
            window->LastUse = ++FUses;
            done = std::min<size_t>(size, static_cast<size_t>(window->Start + window->Size - offset));
            std::memcpy(out, window->Bytes.get() + (offset - window->Start), done);
        }
        while (done < size) {
            const size_t n = Fetch(offset + done, out + done, size - done);
            if (n == 0) {
                break;
            }
            done += n;
        }
        return done;
    }

    // minizip's position in the archive.
    uint64_t Position = 0;

protected:
    // Up to `size` bytes from the offset, read from the source; 0 at its end
    // or on failure.
    virtual size_t Fetch(uint64_t offset, char* buffer, size_t size) = 0;

private:
    static constexpr size_t SmallRead = 4096;
    static constexpr size_t ReadAheadSize = 64 * 1024;

    struct TWindow {
        std::unique_ptr<char[]> Bytes;
        uint64_t Start = 0;
        size_t Size = 0;
        uint64_t LastUse = 0;
    };

    // The window that holds all the bytes asked for, or null.
    TWindow* Covering(uint64_t offset, size_t size) {
        for (TWindow& window : FWindows) {
            if (offset >= window.Start && offset + size <= window.Start + window.Size) {
                return &window;
            }
        }
        return nullptr;
    }

    // The window that holds the first byte asked for, or null.
    TWindow* Holding(uint64_t offset) {
        for (TWindow& window : FWindows) {
            if (offset >= window.Start && offset < window.Start + window.Size) {
                return &window;
            }
        }
        return nullptr;
    }

    TWindow FWindows[2];
    uint64_t FUses = 0;
};

namespace {

class TFileStream final : public TArchiveStream {
public:
    explicit TFileStream(const std::filesystem::path& archive) {
        FFd = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat info {};
        if (FFd < 0 || ::fstat(FFd, &info) != 0) {
            const int error = errno;
            if (FFd >= 0) {
                ::close(FFd);
            }
            throw std::runtime_error("Cannot open the archive (" + std::string(std::strerror(error)) +
                                     "): " + archive.string());
        }
        FSize = static_cast<uint64_t>(info.st_size);
    }
    ~TFileStream() override { ::close(FFd); }
    TFileStream(const TFileStream&) = delete;
    TFileStream& operator=(const TFileStream&) = delete;

    uint64_t Size() const override { return FSize; }

protected:
    size_t Fetch(uint64_t offset, char* buffer, size_t size) override {
        if (offset >= FSize) {
            return 0;
        }
        const ssize_t n =
            kestrow::ReadAt(FFd, buffer, static_cast<size_t>(std::min<uint64_t>(size, FSize - offset)), offset);
        return n > 0 ? static_cast<size_t>(n) : 0;
    }

private:
    int FFd = -1;
    uint64_t FSize = 0;
};

class TMemoryStream final : public TArchiveStream {
public:
    explicit TMemoryStream(const std::string& bytes) : FBytes(bytes) {}
    uint64_t Size() const override { return FBytes.size(); }

protected:
    size_t Fetch(uint64_t offset, char* buffer, size_t size) override {
        if (offset >= FBytes.size()) {
            return 0;
        }
        const auto n = static_cast<size_t>(std::min<uint64_t>(size, FBytes.size() - offset));
        std::memcpy(buffer, FBytes.data() + offset, n);
        return n;
    }

private:
    const std::string& FBytes;
};

class TArrivingStream final : public TArchiveStream {
public:
    explicit TArrivingStream(TArrivingArchive& archive) : FArchive(archive) {}
    ~TArrivingStream() override {
        if (FFd >= 0) {
            ::close(FFd);
        }
    }
    TArrivingStream(const TArrivingStream&) = delete;
    TArrivingStream& operator=(const TArrivingStream&) = delete;

    uint64_t Size() const override { return FArchive.Size(); }
    uint64_t ReadableAt(uint64_t offset) const override { return FArchive.ReadableAt(offset); }

protected:
    size_t Fetch(uint64_t offset, char* buffer, size_t size) override {
        return FArchive.Read(FFd, offset, buffer, size);
    }

private:
    TArrivingArchive& FArchive;
    int FFd = -1;
};

// Moves a reader's position as minizip asks (offsets wrap as its own do);
// -1 for a place past the end.
long SeekWithin(uint64_t& position, uint64_t size, ZPOS64_T offset, int origin) {
    uint64_t base = 0;
    switch (origin) {
    case ZLIB_FILEFUNC_SEEK_SET:
        base = 0;
        break;
    case ZLIB_FILEFUNC_SEEK_CUR:
        base = position;
        break;
    case ZLIB_FILEFUNC_SEEK_END:
        base = size;
        break;
    default:
        return -1;
    }
    const uint64_t target = base + offset;
    if (target > size) {
        return -1;
    }
    position = target;
    return 0;
}

// minizip's file functions over a stream that the reader owns: closing
// minizip's reader leaves it to the reader.
voidpf ZCALLBACK OpenStream(voidpf opaque, const void*, int) {
    return opaque;
}

uLong ZCALLBACK ReadStream(voidpf, voidpf stream, void* buffer, uLong size) {
    auto* s = static_cast<TArchiveStream*>(stream);
    const size_t n = s->ReadAt(s->Position, buffer, size);
    s->Position += n;
    return static_cast<uLong>(n);
}

uLong ZCALLBACK WriteStream(voidpf, voidpf, const void*, uLong) {
    return 0;
}

ZPOS64_T ZCALLBACK TellStream(voidpf, voidpf stream) {
    return static_cast<TArchiveStream*>(stream)->Position;
}

long ZCALLBACK SeekStream(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
    auto* s = static_cast<TArchiveStream*>(stream);
    return SeekWithin(s->Position, s->Size(), offset, origin);
}

int ZCALLBACK CloseStream(voidpf, voidpf) {
    return 0;
}

int ZCALLBACK StreamError(voidpf, voidpf) {
    return 0;
}

} // namespace

TArchiveReader::TArchiveReader() = default;

TArchiveReader::TArchiveReader(std::unique_ptr<TArchiveStream> stream) : FStream(std::move(stream)) {
    zlib_filefunc64_def functions{};
    functions.zopen64_file = OpenStream;
    functions.zread_file = ReadStream;
    functions.zwrite_file = WriteStream;
    functions.ztell64_file = TellStream;
    functions.zseek64_file = SeekStream;
    functions.zclose_file = CloseStream;
    functions.zerror_file = StreamError;
    functions.opaque = FStream.get();
    FZip.reset(unzOpen2_64("archive", &functions));
}

TArchiveReader::~TArchiveReader() {
    FZip.reset();
}

TArchiveReader::TArchiveReader(TArchiveReader&&) noexcept = default;
TArchiveReader& TArchiveReader::operator=(TArchiveReader&&) noexcept = default;

size_t TArchiveReader::ReadAt(uint64_t offset, void* buffer, size_t size) {
    return FStream ? FStream->ReadAt(offset, buffer, size) : 0;
}

TArchiveReader OpenArchiveFile(const std::filesystem::path& archive) {
    TArchiveReader reader(std::make_unique<TFileStream>(archive));
    if (!reader) {
        throw std::runtime_error("Cannot open the archive (damaged or not a zip file): " + archive.string());
    }
    return reader;
}

TArchiveReader OpenArchiveBytes(const std::string& bytes) {
    return TArchiveReader(std::make_unique<TMemoryStream>(bytes));
}

TArrivingArchive::TArrivingArchive(std::filesystem::path file, uint64_t size, TBodyReader reader)
    : FFile(std::move(file)), FSize(size), FReader(std::move(reader)), FTailOffset(size), FLowestMissing(size) {}

TArrivingArchive::~TArrivingArchive() = default;

void TArrivingArchive::SetTail(uint64_t offset, std::string bytes) {
    std::lock_guard lock(FMutex);
    FTailOffset = offset;
    FTail = std::move(bytes);
    FLowestMissing = FSize;
}

uint64_t TArrivingArchive::TailOffset() const {
    std::lock_guard lock(FMutex);
    return FTailOffset;
}

void TArrivingArchive::WaitForBody() {
    std::lock_guard lock(FMutex);
    FWait = true;
}

void TArrivingArchive::Arrived(uint64_t count) {
    bool wake = false;
    {
        std::lock_guard lock(FMutex);
        FInFile = std::max(FInFile, count);
        wake = !FWaiting.empty() && *FWaiting.begin() <= FInFile;
    }
    if (wake) {
        FArrived.notify_all();
    }
}

void TArrivingArchive::Fail() {
    {
        std::lock_guard lock(FMutex);
        FFailed = true;
    }
    FArrived.notify_all();
}

uint64_t TArrivingArchive::LowestMissing() const {
    std::lock_guard lock(FMutex);
    return FLowestMissing;
}

uint64_t TArrivingArchive::ReadableAt(uint64_t offset) const {
    std::lock_guard lock(FMutex);
    const uint64_t end = offset >= FTailOffset || FInFile >= FTailOffset ? FSize : FInFile;
    return offset < end ? end - offset : 0;
}

size_t TArrivingArchive::Read(int& fd, uint64_t offset, void* buffer, size_t size) {
    auto* out = static_cast<char*>(buffer);
    size_t done = 0;
    while (done < size && offset < FSize) {
        const uint64_t at = offset + done;
        if (at >= FSize) {
            break;
        }
        std::unique_lock lock(FMutex);
        if (at >= FTailOffset) {
            const size_t n = static_cast<size_t>(std::min<uint64_t>(size - done, FSize - at));
            std::memcpy(out + done, FTail.data() + (at - FTailOffset), n);
            done += n;
            continue;
        }
        // From the file: the bytes up to the tail, once they have landed.
        const uint64_t end = std::min<uint64_t>(at + (size - done), FTailOffset);
        if (!FWait && FInFile < end) {
            FLowestMissing = std::min(FLowestMissing, std::max(at, FInFile));
            break;
        }
        if (!FFailed && FInFile < end) {
            const auto waiting = FWaiting.insert(end);
            FArrived.wait(lock, [&] { return FFailed || FInFile >= end; });
            FWaiting.erase(waiting);
        }
        if (FInFile < end) {
            break;
        }
        lock.unlock();
        if (fd < 0) {
            fd = ::open(FFile.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) {
                break;
            }
        }
        const ssize_t n = FReader ? FReader(fd, out + done, static_cast<size_t>(end - at), at)
                                  : kestrow::ReadAt(fd, out + done, static_cast<size_t>(end - at), at);
        if (n <= 0) {
            break;
        }
        done += static_cast<size_t>(n);
    }
    return done;
}

TArchiveReader TArrivingArchive::Open() {
    return TArchiveReader(std::make_unique<TArrivingStream>(*this));
}

} // namespace kestrow
