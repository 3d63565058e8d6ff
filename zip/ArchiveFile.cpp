/*
 * Buffers the appended archive bytes and writes them with pwrite at tracked offsets, so the
 * buffered bytes always sit at FBufferStart and everything before it has reached the kernel. Write
 * appends, Patch rewrites earlier bytes that are not yet final, and MarkFinal moves the final
 * boundary forward. The first write or close error is kept in FError, so later flushes keep
 * failing. CloseFile must end the use: it flushes, closes and throws that error.
 */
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

} // namespace

TArchiveFile::TArchiveFile(const std::filesystem::path& path) : FPath(path.string()) {
    // O_EXCL makes creation fail on an existing path rather than write over it, and 0600 leaves
    // the new file to its owner alone.
    FFd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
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

size_t TArchiveFile::Write(const void* data, size_t size) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    // The buffer is emptied before bytes that would overflow it, so a large direct write below
    // always follows every earlier byte in file order.
    if (FBuffer.Size + size > FBuffer.Capacity && !Flush()) {
        return 0;
    }
    if (size >= FBuffer.Capacity) {
        // Large data goes to the kernel from where it is.
        if (!WriteAt(bytes, size, FPosition)) {
            return 0;
        }
    } else {
        if (FBuffer.Size == 0) {
            // The offset of the first buffered byte is taken only when the buffer starts empty,
            // since later bytes follow it contiguously.
            FBufferStart = FPosition;
        }
        std::memcpy(FBuffer.Data.get() + FBuffer.Size, bytes, size);
        FBuffer.Size += size;
    }
    FPosition += size;
    return size;
}

bool TArchiveFile::Flush() {
    if (FBuffer.Size > 0 && !WriteAt(FBuffer.Data.get(), FBuffer.Size, FBufferStart)) {
        return false;
    }
    FBuffer.Size = 0;
    // Returning FError rather than true keeps an earlier failed write failing here too.
    return FError == 0;
}

bool TArchiveFile::FlushIfLarge() {
    // Only flushes at a quarter of the 1 MiB buffer, 262144 bytes; smaller contents wait.
    return FBuffer.Size < OutputBufferSize / 4 || Flush();
}

uint64_t TArchiveFile::WrittenUpTo() const {
    return FBuffer.Size > 0 ? FBufferStart : FPosition;
}

void TArchiveFile::MarkFinal(uint64_t upTo) {
    // Final never passes what is in the kernel nor moves back: with FFinal 100, upTo 500 and 300
    // bytes written, it becomes 300.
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
    // The buffer is flushed first, so a patch that overlaps it only in part is not overwritten
    // later by the buffered bytes.
    return Flush() && WriteAt(static_cast<const unsigned char*>(data), size, offset);
}

void TArchiveFile::CloseFile() {
    const bool flushed = Flush();
    const int fd = FFd;
    // The descriptor is cleared before closing so the destructor does not close it a second time
    // after the throw below.
    FFd = -1;
    if (::close(fd) != 0 && FError == 0) {
        FError = errno;
    }
    if (!flushed || FError != 0) {
        ThrowFileError("Cannot write the archive", FPath, FError);
    }
}

bool TArchiveFile::WriteAt(const unsigned char* data, size_t size, uint64_t offset) {
    // pwrite may write fewer bytes than asked or be interrupted, so the loop goes on until all are
    // written.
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

} // namespace kestrow
