#pragma once

#include <cstdint>
#include <string>

namespace kestrow {

// The records of the zip container that the archive writer lays around its
// entries' data: a local header before each entry, one central header for
// each in the directory at the end, and the end records after it. Sizes
// past 4 GiB, offsets past 4 GiB and more than 65,534 entries take the
// ZIP64 forms.

// An entry as its headers describe it.
struct TZipEntryRecord {
    std::string Name;         // UTF-8, '/'-separated; a folder's ends with '/'
    uint16_t Method = 8;      // 8: Deflate, 0: stored (folders)
    uint16_t Flags = 0;       // the general-purpose bits
    uint32_t DosDateTime = 0; // the DOS date in the high half, the time in the low
    uint32_t ExternalAttributes = 0;
    // The local header has room for 64-bit sizes: set when the entry could
    // reach 4 GiB, before its sizes are known.
    bool Zip64 = false;
    uint32_t Crc = 0;
    uint64_t CompressedSize = 0;
    uint64_t Size = 0;
    uint64_t LocalHeaderOffset = 0;
};

// The local header. With `final` false it holds zeros where the CRC and sizes
// go (the ZIP64 placeholders where those may follow); with `final` true it
// holds the entry's, in a header of the same length.
std::string LocalHeader(const TZipEntryRecord& entry, bool final);

// Appends the entry's central header to the directory being gathered.
void AppendCentralHeader(std::string& directory, const TZipEntryRecord& entry);

// The records after a central directory of `entries` entries and `size`
// bytes that begins at `offset`.
std::string EndRecords(uint64_t entries, uint64_t offset, uint64_t size);

} // namespace kestrow
