/*
 * Hashes the archive on a background thread from its own read descriptor, from offset 0 up to a
 * target that only grows, so the hashing keeps pace with the writer. Advance raises the target and
 * Finish sets the end, then waits until every byte is hashed or a read fails. MD5 is always
 * computed and SHA-256 only on request. The mutex guards the target, the hashed count and the
 * flags, and two condition variables wake the thread and the waiting caller.
 */
#include "zip/ArchiveHasher.h"

#include "common/FileBytes.h"
#include "zip/ArchiveFile.h"
#include "zip/ByteBuffer.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <system_error>
#include <unistd.h>

namespace kestrow {

namespace {

constexpr size_t HashChunkSize = 1 << 20;

} // namespace

TArchiveHasher::TArchiveHasher(const std::filesystem::path& path, bool wantSha256)
    : FWantSha256(wantSha256), FMd5(TDigestKind::dkMd5), FSha256(TDigestKind::dkSha256) {
    FFd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (FFd < 0) {
        ThrowFileError("Cannot read the archive", path.string(), errno);
    }
    FThread = std::thread([this] { Run(); });
}

TArchiveHasher::~TArchiveHasher() {
    {
        std::lock_guard lock(FMutex);
        FStop = true;
    }
    FWake.notify_all();
    FThread.join();
    ::close(FFd);
}

void TArchiveHasher::Advance(uint64_t upTo) {
    {
        std::lock_guard lock(FMutex);
        // A target at or below the current one is ignored, so calls may come in any order.
        if (upTo <= FTarget) {
            return;
        }
        FTarget = upTo;
    }
    FWake.notify_all();
}

void TArchiveHasher::Finish(uint64_t end, TArchiveDigests* digests) {
    {
        std::unique_lock lock(FMutex);
        FTarget = std::max(FTarget, end);
        // Run signals FIdle only once this is set, so plain Advance calls wake no one.
        FFinishing = true;
        FWake.notify_all();
        // The wait also ends on a read error, which would otherwise leave FHashed below the target
        // forever.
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

void TArchiveHasher::Run() {
    TBytes buffer;
    buffer.Allocate(HashChunkSize);
    std::unique_lock lock(FMutex);
    for (;;) {
        // A stop is checked before any remaining work, so the destructor does not wait for the
        // hashing to catch up.
        FWake.wait(lock, [&] { return FStop || FHashed < FTarget; });
        if (FStop) {
            return;
        }
        const uint64_t from = FHashed;
        const size_t size = static_cast<size_t>(std::min<uint64_t>(FTarget - from, HashChunkSize));
        // The lock is released while reading and hashing, so Advance and Finish are not blocked by
        // a 1 MiB chunk.
        lock.unlock();
        const ssize_t n = ReadAt(FFd, buffer.Data.get(), size, from);
        // A zero-byte read means the file ends before the target, and it is reported as EIO.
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
            // The thread ends on the first error after waking Finish, which then throws it.
            FIdle.notify_all();
            return;
        }
        FHashed += static_cast<uint64_t>(n);
        if (FFinishing && FHashed >= FTarget) {
            FIdle.notify_all();
        }
    }
}

} // namespace kestrow
