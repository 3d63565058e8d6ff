#include "zip/PieceCompressor.h"

#include "zip/Crc32.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <libdeflate.h>
#include <stdexcept>
#include <string>

namespace kestrow {

namespace {

constexpr int MemLevel = 8;
constexpr size_t MinProbedSize = 4096;
constexpr size_t ProbeSize = 32 * 1024;
// Bits per byte below which data is taken for compressible, and the fewest
// distinct bytes that can reach it (2^7.9 is 238.9).
constexpr double MinEntropy = 7.9;
constexpr int MinDistinctBytes = 239;

void Init(z_stream& stream, int level) {
    stream = z_stream{};
    if (deflateInit2(&stream, level, Z_DEFLATED, -MAX_WBITS, MemLevel, Z_DEFAULT_STRATEGY) != Z_OK) {
        throw std::runtime_error("Cannot start the Deflate compressor");
    }
}

void Check(int rc) {
    if (rc != Z_OK) {
        throw std::runtime_error(std::string("Deflate failed: ") + zError(rc));
    }
}

void Grow(TBytes& output, z_stream& stream) {
    const size_t used = output.Capacity - stream.avail_out;
    TBytes larger;
    larger.Allocate(output.Capacity * 2);
    std::memcpy(larger.Data.get(), output.Data.get(), used);
    output = std::move(larger);
    stream.next_out = output.Data.get() + used;
    stream.avail_out = static_cast<uInt>(output.Capacity - used);
}

} // namespace

TPieceCompressor::TPieceCompressor() {
    FWhole = libdeflate_alloc_compressor(ArchiveDeflateLevel);
    FSmall = libdeflate_alloc_compressor(SmallEntryDeflateLevel);
    FProbe = libdeflate_alloc_compressor(1);
    if (!FWhole || !FSmall || !FProbe) {
        libdeflate_free_compressor(FWhole);
        libdeflate_free_compressor(FSmall);
        libdeflate_free_compressor(FProbe);
        throw std::runtime_error("Cannot start the Deflate compressor");
    }
    Init(FDeflate, ArchiveDeflateLevel);
    Init(FStored, 0);
    FProbeOutput.Allocate(libdeflate_deflate_compress_bound(FProbe, ProbeSize));
}

TPieceCompressor::~TPieceCompressor() {
    deflateEnd(&FDeflate);
    deflateEnd(&FStored);
    libdeflate_free_compressor(FWhole);
    libdeflate_free_compressor(FSmall);
    libdeflate_free_compressor(FProbe);
}

void TPieceCompressor::Compress(TPiece& piece) {
    const unsigned char* in = piece.Input.Data.get();
    const size_t size = piece.Input.Size;
    piece.Crc = ZipCrc32(0, in, size);
    const bool stored = size >= MinProbedSize && LooksIncompressible(in, size);
    if (piece.WholeEntry && !stored) {
        libdeflate_compressor* whole = size <= SmallEntryMax ? FSmall : FWhole;
        piece.Output.Allocate(libdeflate_deflate_compress_bound(whole, size));
        piece.Output.Size =
            libdeflate_deflate_compress(whole, in, size, piece.Output.Data.get(), piece.Output.Capacity);
        if (piece.Output.Size == 0) {
            throw std::runtime_error("Deflate failed: no room for the output");
        }
        return;
    }
    CompressStream(piece, stored);
}

void TPieceCompressor::CompressStream(TPiece& piece, bool stored) {
    const unsigned char* in = piece.Input.Data.get();
    const size_t size = piece.Input.Size;
    z_stream& stream = stored ? FStored : FDeflate;
    Check(deflateReset(&stream));
    if (!stored && piece.Dictionary.Size > 0) {
        Check(deflateSetDictionary(&stream, piece.Dictionary.Data.get(), static_cast<uInt>(piece.Dictionary.Size)));
    }
    // The bound covers one finished stream; a sync flush adds an empty stored
    // block, hence the margin.
    piece.Output.Allocate(deflateBound(&stream, static_cast<uLong>(size)) + 64);
    stream.next_in = const_cast<Bytef*>(in);
    stream.avail_in = static_cast<uInt>(size);
    stream.next_out = piece.Output.Data.get();
    stream.avail_out = static_cast<uInt>(piece.Output.Capacity);
    const int flush = piece.Last ? Z_FINISH : Z_SYNC_FLUSH;
    for (;;) {
        const int rc = deflate(&stream, flush);
        if (rc == Z_STREAM_END) {
            break;
        }
        if (rc != Z_OK && rc != Z_BUF_ERROR) {
            Check(rc);
        }
        if (flush == Z_SYNC_FLUSH && stream.avail_in == 0 && stream.avail_out > 0) {
            break;
        }
        if (stream.avail_out == 0) {
            Grow(piece.Output, stream);
        }
    }
    piece.Output.Size = piece.Output.Capacity - stream.avail_out;
}

bool TPieceCompressor::LooksIncompressible(const unsigned char* data, size_t size) {
    uint32_t counts[4][256] = {};
    size_t i = 0;
    for (; i + 4 <= size; i += 4) {
        ++counts[0][data[i]];
        ++counts[1][data[i + 1]];
        ++counts[2][data[i + 2]];
        ++counts[3][data[i + 3]];
    }
    for (; i < size; ++i) {
        ++counts[0][data[i]];
    }
    uint32_t totals[256];
    int distinct = 0;
    for (int b = 0; b < 256; ++b) {
        totals[b] = counts[0][b] + counts[1][b] + counts[2][b] + counts[3][b];
        distinct += totals[b] > 0 ? 1 : 0;
    }
    // The entropy is at most log2 of the number of distinct bytes: text,
    // with a hundred of them at most, is told without a logarithm.
    if (distinct < MinDistinctBytes) {
        return false;
    }
    double entropy = 0;
    for (int b = 0; b < 256; ++b) {
        if (totals[b] > 0) {
            const double p = static_cast<double>(totals[b]) / static_cast<double>(size);
            entropy -= p * std::log2(p);
        }
    }
    if (entropy < MinEntropy) {
        return false;
    }
    const size_t sample = std::min(size, ProbeSize);
    const size_t compressed =
        libdeflate_deflate_compress(FProbe, data, sample, FProbeOutput.Data.get(), FProbeOutput.Capacity);
    return compressed == 0 || compressed * 100 >= sample * 97;
}

} // namespace kestrow
