#pragma once

#include <cstddef>
#include <cstdint>
#include <isa-l/crc.h>

namespace kestrow {

// The zip format's CRC-32 (zlib's), continued from `crc` over the bytes.
// ISA-L's folds with the processor's carry-less multiply: about twice
// libdeflate's speed and fifteen times zlib's on the machines we measure.
inline uint32_t ZipCrc32(uint32_t crc, const unsigned char* data, size_t size) {
    return crc32_gzip_refl(crc, data, size);
}

} // namespace kestrow
