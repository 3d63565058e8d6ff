#pragma once

#include <cstddef>
#include <cstdint>

namespace kestrow {

// The sizes a sealed bundle's objects are padded to, so that the provider
// learns a size class rather than a size.

// The plain length a sealed archive's stream is padded to (zeros after the
// zip archive, sealed with it): Padmé, which rounds a length L to a multiple
// of 2^(E - S), where E = floor(log2 L) and S = floor(log2 E) + 1. It adds at
// most about 12 % (less than 3 % past 1 MiB), and leaves O(log log L) bits of
// the length to be seen.
uint64_t PaddedArchiveSize(uint64_t archiveSize);

// The largest archive whose padded, sealed stream fits in the limit of stored
// bytes (0 when none does).
uint64_t LargestArchiveSizeWithin(uint64_t sealedLimit);

// The plain length a sealed manifest's stream is padded to: a power of two,
// at least 4 KiB, up to 1 MiB; past it, a multiple of 1 MiB. Each class holds
// twice the file count of the one below it.
size_t ManifestSizeClass(size_t plainSize);

} // namespace kestrow
