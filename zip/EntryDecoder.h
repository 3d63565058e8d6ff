#pragma once

#include "zip/ArchivePlan.h"
#include "zip/ByteBuffer.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

struct libdeflate_decompressor;
struct inflate_state;

namespace kestrow {

// Turns an entry's data back into the file's bytes, with its size and CRC
// checked against what the entry declares; one per unpacking thread. An
// entry of bounded size is inflated in one call by libdeflate, from its
// whole data in memory into a buffer of the declared size (which cannot be
// overrun); a larger one streams through ISA-L's inflate; a stored one is
// copied.
class TEntryDecoder {
public:
    // Reads up to `size` more bytes of the entry's data into `buffer`;
    // returns how many (at least one), or throws.
    using TRead = std::function<size_t(unsigned char* buffer, size_t size)>;
    using TWrite = std::function<void(const unsigned char* data, size_t size)>;

    TEntryDecoder();
    ~TEntryDecoder();
    TEntryDecoder(const TEntryDecoder&) = delete;
    TEntryDecoder& operator=(const TEntryDecoder&) = delete;

    // Throws std::runtime_error "Cannot extract NAME: ..." for data that is
    // damaged, longer or shorter than declared, or fails its CRC.
    void Decode(const TPlannedFile& file, const TRead& read, const TWrite& write);

    // Entries at most this large (declared and stored) go through libdeflate.
    static constexpr uint64_t BoundedEntryMax = 4 << 20;

private:
    void DecodeBounded(const TPlannedFile& file, const TRead& read, const TWrite& write);
    void DecodeStream(const TPlannedFile& file, const TRead& read, const TWrite& write);
    void Copy(const TPlannedFile& file, const TRead& read, const TWrite& write);
    void Deliver(const TPlannedFile& file, const unsigned char* data, size_t size, const TWrite& write);
    void Finish(const TPlannedFile& file, bool ended) const;

    libdeflate_decompressor* FWhole = nullptr;
    std::unique_ptr<inflate_state> FStream;
    TBytes FIn;
    TBytes FOut;
    uint64_t FWritten = 0;
    uint32_t FCrc = 0;
};

} // namespace kestrow
