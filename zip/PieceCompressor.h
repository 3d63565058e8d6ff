#pragma once

#include "zip/ByteBuffer.h"

#include <cstddef>
#include <cstdint>
#include <zlib.h>

struct libdeflate_compressor;

namespace kestrow {

// A run of a file's bytes, compressed by one worker thread into raw Deflate.
struct TPiece {
    // The whole file in one piece: compressed in one call as one stream.
    bool WholeEntry = false;
    // The last piece of a file: its stream ends here.
    bool Last = false;
    TBytes Dictionary; // the uncompressed bytes just before this piece, same entry
    TBytes Input;
    TBytes Output; // raw Deflate; ends on a byte boundary, or finishes the stream
    uint32_t Crc = 0;
};

// Compresses pieces, one worker thread's own. A whole entry goes to
// libdeflate, which works on whole buffers only and is several times faster
// than zlib at the same ratio; a piece of a larger file goes to zlib's
// stream, primed with the 32 KiB before it, and ends on a byte boundary
// (a sync flush) so that the next piece's output follows it. Incompressible
// data goes as stored Deflate blocks at copying speed.
class TPieceCompressor {
public:
    TPieceCompressor();
    ~TPieceCompressor();
    TPieceCompressor(const TPieceCompressor&) = delete;
    TPieceCompressor& operator=(const TPieceCompressor&) = delete;

    // Fills piece.Output and piece.Crc. Throws std::runtime_error.
    void Compress(TPiece& piece);

    // Random or already compressed data: bytes spread evenly, and a fast trial
    // on a sample finds no repeats either.
    bool LooksIncompressible(const unsigned char* data, size_t size);

private:
    void CompressStream(TPiece& piece, bool stored);

    libdeflate_compressor* FWhole = nullptr;
    libdeflate_compressor* FSmall = nullptr;
    libdeflate_compressor* FProbe = nullptr;
    z_stream FDeflate{};
    z_stream FStored{};
    TBytes FProbeOutput;
};

// The level of the archive's Deflate streams: one below zip's default. On
// text it costs 1 to 5 % in size (the archive stays within 1 % of zip -6,
// most of whose bytes are stored or few) and saves a third of the time.
inline constexpr int ArchiveDeflateLevel = 5;

// Files up to this size are compressed at a lower level: libdeflate's level 3
// costs about 4 % in size on small text files and saves a quarter to a third
// of the time, where thousands of them make the send; they weigh too little
// in an archive of larger files to move it from zip -6 by more than 0.1 %.
inline constexpr size_t SmallEntryMax = 256 * 1024;
inline constexpr int SmallEntryDeflateLevel = 3;

} // namespace kestrow
