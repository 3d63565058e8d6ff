#include "zip/ArchiveSource.h"

#include "common/FileBytes.h"

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <stdexcept>
#include <unistd.h>

namespace kestrow {

TUnzipHandle OpenArchiveFile(const std::filesystem::path& archive) {
    unzFile handle = unzOpen64(archive.c_str());
    if (!handle) {
        throw std::runtime_error("Cannot open the archive (damaged or not a zip file): " + archive.string());
    }
    return TUnzipHandle(handle);
}

namespace {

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

struct TMemoryFile {
    const std::string* Bytes = nullptr;
    uint64_t Position = 0;
};

voidpf ZCALLBACK OpenMemory(voidpf opaque, const void*, int) {
    return new TMemoryFile{static_cast<const std::string*>(opaque), 0};
}

uLong ZCALLBACK ReadMemory(voidpf, voidpf stream, void* buffer, uLong size) {
    auto* file = static_cast<TMemoryFile*>(stream);
    const uint64_t available = file->Position < file->Bytes->size() ? file->Bytes->size() - file->Position : 0;
    const auto n = static_cast<uLong>(std::min<uint64_t>(size, available));
    std::memcpy(buffer, file->Bytes->data() + file->Position, n);
    file->Position += n;
    return n;
}

uLong ZCALLBACK WriteMemory(voidpf, voidpf, const void*, uLong) {
    return 0;
}

ZPOS64_T ZCALLBACK TellMemory(voidpf, voidpf stream) {
    return static_cast<TMemoryFile*>(stream)->Position;
}

long ZCALLBACK SeekMemory(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
    auto* file = static_cast<TMemoryFile*>(stream);
    return SeekWithin(file->Position, file->Bytes->size(), offset, origin);
}

int ZCALLBACK CloseMemory(voidpf, voidpf stream) {
    delete static_cast<TMemoryFile*>(stream);
    return 0;
}

int ZCALLBACK MemoryError(voidpf, voidpf) {
    return 0;
}

} // namespace

TUnzipHandle OpenArchiveBytes(const std::string& bytes) {
    zlib_filefunc64_def functions{};
    functions.zopen64_file = OpenMemory;
    functions.zread_file = ReadMemory;
    functions.zwrite_file = WriteMemory;
    functions.ztell64_file = TellMemory;
    functions.zseek64_file = SeekMemory;
    functions.zclose_file = CloseMemory;
    functions.zerror_file = MemoryError;
    functions.opaque = const_cast<std::string*>(&bytes);
    return TUnzipHandle(unzOpen2_64("memory", &functions));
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
    {
        std::lock_guard lock(FMutex);
        FInFile = std::max(FInFile, count);
    }
    FArrived.notify_all();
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
        FArrived.wait(lock, [&] { return FFailed || FInFile >= end; });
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
                                  : ReadAt(fd, out + done, static_cast<size_t>(end - at), at);
        if (n <= 0) {
            break;
        }
        done += static_cast<size_t>(n);
    }
    return done;
}

namespace {

// minizip reads each local header field by field: small reads are served
// from a window read ahead over bytes that are there already, instead of a
// system call each.
constexpr size_t SmallRead = 4096;
constexpr size_t ReadAheadSize = 64 * 1024;

struct TArrivingStream {
    TArrivingArchive* Archive = nullptr;
    uint64_t Position = 0;
    int Fd = -1;
    std::unique_ptr<char[]> Window;
    uint64_t WindowStart = 0;
    size_t WindowSize = 0;
};

size_t ReadThroughWindow(TArrivingStream& s, void* buffer, size_t size) {
    const bool inWindow = s.Position >= s.WindowStart && s.Position + size <= s.WindowStart + s.WindowSize;
    if (!inWindow && size < SmallRead) {
        const uint64_t readable = std::min<uint64_t>(s.Archive->ReadableAt(s.Position), ReadAheadSize);
        if (readable >= size) {
            if (!s.Window) {
                s.Window = std::make_unique<char[]>(ReadAheadSize);
            }
            s.WindowStart = s.Position;
            s.WindowSize = s.Archive->Read(s.Fd, s.Position, s.Window.get(), static_cast<size_t>(readable));
        }
    }
    if (s.Position >= s.WindowStart && s.Position + size <= s.WindowStart + s.WindowSize) {
        std::memcpy(buffer, s.Window.get() + (s.Position - s.WindowStart), size);
        return size;
    }
    return s.Archive->Read(s.Fd, s.Position, buffer, size);
}

voidpf ZCALLBACK OpenArriving(voidpf opaque, const void*, int) {
    auto* stream = new TArrivingStream();
    stream->Archive = static_cast<TArrivingArchive*>(opaque);
    return stream;
}

uLong ZCALLBACK ReadArriving(voidpf, voidpf stream, void* buffer, uLong size) {
    auto* s = static_cast<TArrivingStream*>(stream);
    const size_t n = ReadThroughWindow(*s, buffer, size);
    s->Position += n;
    return static_cast<uLong>(n);
}

ZPOS64_T ZCALLBACK TellArriving(voidpf, voidpf stream) {
    return static_cast<TArrivingStream*>(stream)->Position;
}

long ZCALLBACK SeekArriving(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
    auto* s = static_cast<TArrivingStream*>(stream);
    return SeekWithin(s->Position, s->Archive->Size(), offset, origin);
}

int ZCALLBACK CloseArriving(voidpf, voidpf stream) {
    auto* s = static_cast<TArrivingStream*>(stream);
    if (s->Fd >= 0) {
        ::close(s->Fd);
    }
    delete s;
    return 0;
}

} // namespace

TUnzipHandle TArrivingArchive::Open() {
    zlib_filefunc64_def functions{};
    functions.zopen64_file = OpenArriving;
    functions.zread_file = ReadArriving;
    functions.zwrite_file = WriteMemory;
    functions.ztell64_file = TellArriving;
    functions.zseek64_file = SeekArriving;
    functions.zclose_file = CloseArriving;
    functions.zerror_file = MemoryError;
    functions.opaque = this;
    return TUnzipHandle(unzOpen2_64("arriving", &functions));
}

} // namespace kestrow
