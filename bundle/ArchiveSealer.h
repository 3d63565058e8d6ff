#pragma once

#include "bundle/Packing.h"
#include "seal/SealedStream.h"

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kestrow {

// Seals an archive into a second file while the archive is being written, so
// that the sealed bytes, which are what the bucket stores, go up as they
// become final, as plain ones do. A chunk is sealed once its plain bytes are
// final: written, clear of the local header that the writer may still
// rewrite, and followed by more bytes (the last chunk is marked as such when
// the archive is complete). Chunks past the held header are sealed before
// it, so the sealed file may hold a gap there: it is told as held. The MD5
// (and SHA-256) of the sealed bytes is computed as they are sealed. A packing
// that starts again gets a stream of its own (a fresh key): nonces never
// serve twice.
class TArchiveSealer {
public:
    // Told, on the sealer's thread, as the sealed file grows: its bytes
    // [0, written) are there, but for those in [heldFrom, heldTo).
    using TOnSealed =
        std::function<void(const std::filesystem::path& sealed, uint64_t written, uint64_t heldFrom, uint64_t heldTo)>;

    TArchiveSealer(const TSecret& sealingKey, std::string objectKey, bool wantSha256, TOnSealed onSealed);
    ~TArchiveSealer();
    TArchiveSealer(const TArchiveSealer&) = delete;
    TArchiveSealer& operator=(const TArchiveSealer&) = delete;

    // From the archive's writer: as TBundleOptions::OnWritten.
    void Written(const std::filesystem::path& plain, uint64_t written, uint64_t heldFrom, uint64_t heldTo);
    // Packing starts again from nothing: the sealing stops (no more is told),
    // `whileStopped` runs (the upload starts again), and a new stream begins.
    void Restart(const std::function<void()>& whileStopped);

    // The plain archive is complete, archiveSize bytes long: seals what is
    // left, then zeros up to its padded size (PaddedArchiveSize), the last
    // chunk marked. Returns the sealed file, with its size and digests;
    // throws std::runtime_error when it cannot be read or written.
    std::filesystem::path Finish(uint64_t archiveSize, TArchiveDigests& digests, uint64_t& sealedSize);

    // The sealed header of the stream (what the sealed manifest carries).
    const std::string& Header() const;

private:
    struct TState;
    std::unique_ptr<TState> FState;
};

} // namespace kestrow
