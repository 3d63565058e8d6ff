#include "zip/ArchiveFile.h"

#include "common/FileBytes.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <system_error>
#include <unistd.h>

namespace kestrow {

namespace {

constexpr size_t OutputBufferSize = 1 << 20;

voidpf ZCALLBACK OpenFile(voidpf opaque, const void*, int) {
    return opaque;
}

uLong ZCALLBACK ReadFile(voidpf, voidpf, void*, uLong) {
    return 0;
}

uLong ZCALLBACK WriteFile(voidpf, voidpf stream, const void* buffer, uLong size) {
    return static_cast<uLong>(static_cast<TArchiveFile*>(stream)->Write(buffer, size));
}

ZPOS64_T ZCALLBACK TellFile(voidpf, voidpf stream) {
    return static_cast<TArchiveFile*>(stream)->Position();
}

long ZCALLBACK SeekFile(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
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

int ZCALLBACK CloseStream(voidpf, voidpf stream) {
    return static_cast<TArchiveFile*>(stream)->Flush() ? 0 : -1;
}

int ZCALLBACK FileError(voidpf, voidpf stream) {
    return static_cast<TArchiveFile*>(stream)->Error();
}

} // namespace

TArchiveFile::TArchiveFile(const std::filesystem::path& path) : FPath(path.string()) {
    // Read and write: a rewrite of final bytes is compared with what they hold.
    FFd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (FFd < 0) {
        ThrowFileError("Cannot create the archive", FPath, errno);
    }
    FBuffer.Allocate(OutputBufferSize);
}

TArchiveFile::~TArchiveFile() {
    if (FFd >= 0) {
        ::close(FFd);
    }
}

zlib_filefunc64_def TArchiveFile::Functions() {
    zlib_filefunc64_def functions{};
    functions.zopen64_file = OpenFile;
    functions.zread_file = ReadFile;
    functions.zwrite_file = WriteFile;
    functions.ztell64_file = TellFile;
    functions.zseek64_file = SeekFile;
    functions.zclose_file = CloseStream;
    functions.zerror_file = FileError;
    functions.opaque = this;
    return functions;
}

size_t TArchiveFile::Write(const void* data, size_t size) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    if (FPosition < FFinal) {
        if (FPosition + size > FFinal || !SameAsWritten(bytes, size, FPosition)) {
            FError = FError ? FError : EIO;
            return 0;
        }
        FPosition += size;
        return size;
    }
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

bool TArchiveFile::Flush() {
    if (FBuffer.Size > 0 && !WriteAt(FBuffer.Data.get(), FBuffer.Size, FBufferStart)) {
        return false;
    }
    FBuffer.Size = 0;
    return FError == 0;
}

bool TArchiveFile::FlushIfLarge() {
    return FBuffer.Size < OutputBufferSize / 4 || Flush();
}

uint64_t TArchiveFile::WrittenUpTo() const {
    return FBuffer.Size > 0 ? std::min(FBufferStart, FPosition) : FPosition;
}

void TArchiveFile::MarkFinal(uint64_t upTo) {
    FFinal = std::max(FFinal, std::min(upTo, WrittenUpTo()));
}

bool TArchiveFile::Patch(uint64_t offset, const void* data, size_t size) {
    if (offset < FFinal) {
        FError = FError ? FError : EIO;
        return false;
    }
    if (FBuffer.Size > 0 && offset >= FBufferStart && offset + size <= FBufferStart + FBuffer.Size) {
        std::memcpy(FBuffer.Data.get() + (offset - FBufferStart), data, size);
        return true;
    }
    return Flush() && WriteAt(static_cast<const unsigned char*>(data), size, offset);
}

int TArchiveFile::ReadBack(uint64_t offset, void* data, size_t size) {
    if (!Flush()) {
        return FError;
    }
    const ssize_t n = ReadAt(FFd, data, size, offset);
    return n == static_cast<ssize_t>(size) ? 0 : (n < 0 ? errno : EIO);
}

void TArchiveFile::CloseFile() {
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

bool TArchiveFile::WriteAt(const unsigned char* data, size_t size, uint64_t offset) {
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

bool TArchiveFile::SameAsWritten(const unsigned char* data, size_t size, uint64_t offset) {
    // Final bytes are all in the kernel.
    unsigned char old[64];
    while (size > 0) {
        const size_t n = std::min(size, sizeof old);
        if (ReadAt(FFd, old, n, offset) != static_cast<ssize_t>(n) || std::memcmp(old, data, n) != 0) {
            return false;
        }
        data += n;
        size -= n;
        offset += n;
    }
    return true;
}

} // namespace kestrow
