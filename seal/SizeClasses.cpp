#include "seal/SizeClasses.h"

#include "seal/SealedStream.h"

#include <bit>

namespace kestrow {

namespace {

constexpr size_t SmallestManifestClass = 4096;
constexpr size_t LargestPowerClass = size_t(1) << 20;

// The low bits Padmé clears for a length of this size: E - S.
unsigned PadmeLowBits(uint64_t size) {
    const unsigned e = static_cast<unsigned>(std::bit_width(size)) - 1;    // floor(log2 L)
    const unsigned s = static_cast<unsigned>(std::bit_width(uint64_t(e))); // floor(log2 E) + 1
    return e - s;
}

} // namespace

uint64_t PaddedArchiveSize(uint64_t archiveSize) {
    if (archiveSize < 2) {
        return archiveSize;
    }
    const uint64_t mask = (uint64_t(1) << PadmeLowBits(archiveSize)) - 1;
    return (archiveSize + mask) & ~mask;
}

uint64_t LargestArchiveSizeWithin(uint64_t sealedLimit) {
    const uint64_t plain = LargestPlainSizeWithin(sealedLimit);
    if (plain < 2) {
        return plain;
    }
    // The largest multiple of Padmé's step at that length: it pads to itself,
    // and any longer archive pads past the limit.
    const uint64_t mask = (uint64_t(1) << PadmeLowBits(plain)) - 1;
    return plain & ~mask;
}

size_t ManifestSizeClass(size_t plainSize) {
    if (plainSize <= SmallestManifestClass) {
        return SmallestManifestClass;
    }
    if (plainSize <= LargestPowerClass) {
        return std::bit_ceil(plainSize);
    }
    return (plainSize + LargestPowerClass - 1) / LargestPowerClass * LargestPowerClass;
}

} // namespace kestrow
