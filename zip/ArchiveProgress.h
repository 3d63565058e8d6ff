#pragma once

#include <cstdint>
#include <stdexcept>

namespace kestrow {

// Thrown inside the work on an archive once its observer says it was
// cancelled; the work unwinds, removing what it made.
class TCancelled : public std::runtime_error {
public:
    TCancelled() : std::runtime_error("Cancelled") {}
};

// What writing or unpacking an archive tells as it goes, from any of its
// threads, and how it learns that it should stop. Whoever runs the work
// implements it: the transfer jobs count it as their progress.
class TArchiveProgress {
public:
    virtual ~TArchiveProgress() = default;
    // The work's totals, once known: an unpacking tells them once planned.
    virtual void Begin(int64_t bytesTotal, int64_t filesTotal) = 0;
    // Bytes of the files read (packing) or written (unpacking).
    virtual void AddBytes(int64_t count) = 0;
    // Files complete.
    virtual void AddFiles(int64_t count) = 0;
    virtual bool Cancelled() const = 0;

    void ThrowIfCancelled() const {
        if (Cancelled()) {
            throw TCancelled();
        }
    }
};

} // namespace kestrow
