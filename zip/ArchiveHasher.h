#pragma once

#include "common/FileDigest.h"

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

namespace kestrow {

// Digests of the finished archive, computed while it is written so the file
// is not read again. Sha256Hex is filled only when asked for.
struct TArchiveDigests {
    bool WantSha256 = false;
    std::string Md5Hex;
    std::string Sha256Hex;
};

// Digests of the archive (MD5, and SHA-256 when asked), fed on a thread of
// their own from the part of the file that is final while the rest is still
// being written, so that the digests are ready soon after the last byte.
class TArchiveHasher {
public:
    // Throws std::filesystem::filesystem_error when the file cannot be read.
    TArchiveHasher(const std::filesystem::path& path, bool wantSha256);
    ~TArchiveHasher();
    TArchiveHasher(const TArchiveHasher&) = delete;
    TArchiveHasher& operator=(const TArchiveHasher&) = delete;

    // Bytes before upTo are final.
    void Advance(uint64_t upTo);

    // The file ends at `end`: waits for the digests. Throws std::system_error
    // when the file could not be read back.
    void Finish(uint64_t end, TArchiveDigests* digests);

private:
    void Run();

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

} // namespace kestrow
