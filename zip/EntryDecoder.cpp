#include "zip/EntryDecoder.h"

#include "zip/Crc32.h"

#include <algorithm>
#include <isa-l/igzip_lib.h>
#include <libdeflate.h>
#include <stdexcept>
#include <string>

namespace kestrow {

namespace {

constexpr size_t StreamBufferSize = 256 * 1024;

[[noreturn]] void Damaged(const TPlannedFile& file, const std::string& what) {
    throw std::runtime_error("Cannot extract " + file.Name + ": " + what);
}

// Reads exactly `size` bytes of the entry's data.
void ReadAll(const TEntryDecoder::TRead& read, unsigned char* buffer, size_t size) {
    for (size_t done = 0; done < size;) {
        done += read(buffer + done, size - done);
    }
}

} // namespace

TEntryDecoder::TEntryDecoder() : FStream(std::make_unique<inflate_state>()) {
    FWhole = libdeflate_alloc_decompressor();
    if (!FWhole) {
        throw std::runtime_error("Cannot start the Deflate decompressor");
    }
}

TEntryDecoder::~TEntryDecoder() {
    libdeflate_free_decompressor(FWhole);
}

void TEntryDecoder::Decode(const TPlannedFile& file, const TRead& read, const TWrite& write) {
    FWritten = 0;
    FCrc = 0;
    if (file.Method != 8) {
        Copy(file, read, write);
    } else if (file.Size <= BoundedEntryMax && file.CompressedSize <= BoundedEntryMax) {
        DecodeBounded(file, read, write);
    } else {
        DecodeStream(file, read, write);
    }
}

void TEntryDecoder::DecodeBounded(const TPlannedFile& file, const TRead& read, const TWrite& write) {
    const auto inSize = static_cast<size_t>(file.CompressedSize);
    const auto outSize = static_cast<size_t>(file.Size);
    FIn.Allocate(std::max<size_t>(inSize, 1));
    FOut.Allocate(std::max<size_t>(outSize, 1));
    ReadAll(read, FIn.Data.get(), inSize);
    // The output buffer holds exactly the declared size: more data is
    // refused, never written past it.
    size_t actualOut = 0;
    switch (libdeflate_deflate_decompress(FWhole, FIn.Data.get(), inSize, FOut.Data.get(), outSize, &actualOut)) {
    case LIBDEFLATE_SUCCESS:
        break;
    case LIBDEFLATE_INSUFFICIENT_SPACE:
        Damaged(file, "more data than declared");
    default:
        Damaged(file, "damaged data");
    }
    Deliver(file, FOut.Data.get(), actualOut, write);
    Finish(file, true);
}

void TEntryDecoder::DecodeStream(const TPlannedFile& file, const TRead& read, const TWrite& write) {
    inflate_state& stream = *FStream;
    isal_inflate_init(&stream);
    FIn.Allocate(StreamBufferSize);
    FOut.Allocate(StreamBufferSize);
    bool ended = false;
    for (uint64_t left = file.CompressedSize; left > 0 && !ended;) {
        const size_t n = read(FIn.Data.get(), static_cast<size_t>(std::min<uint64_t>(left, FIn.Capacity)));
        left -= n;
        stream.next_in = FIn.Data.get();
        stream.avail_in = static_cast<uint32_t>(n);
        // Until this input is used up and the output is not full: output
        // held back for want of room comes out on a later call.
        do {
            stream.next_out = FOut.Data.get();
            stream.avail_out = static_cast<uint32_t>(FOut.Capacity);
            if (isal_inflate(&stream) != ISAL_DECOMP_OK) {
                Damaged(file, "damaged data");
            }
            Deliver(file, FOut.Data.get(), FOut.Capacity - stream.avail_out, write);
            ended = stream.block_state == ISAL_BLOCK_FINISH;
        } while (!ended && (stream.avail_in > 0 || stream.avail_out == 0));
    }
    Finish(file, ended);
}

void TEntryDecoder::Copy(const TPlannedFile& file, const TRead& read, const TWrite& write) {
    FIn.Allocate(StreamBufferSize);
    for (uint64_t left = file.CompressedSize; left > 0;) {
        const size_t n = read(FIn.Data.get(), static_cast<size_t>(std::min<uint64_t>(left, FIn.Capacity)));
        left -= n;
        Deliver(file, FIn.Data.get(), n, write);
    }
    Finish(file, true);
}

void TEntryDecoder::Deliver(const TPlannedFile& file, const unsigned char* data, size_t size, const TWrite& write) {
    // More bytes than the entry declares: a lie meant to fill the disk.
    if (FWritten + size > file.Size) {
        Damaged(file, "more data than declared");
    }
    FCrc = ZipCrc32(FCrc, data, size);
    FWritten += size;
    if (size > 0) {
        write(data, size);
    }
}

void TEntryDecoder::Finish(const TPlannedFile& file, bool ended) const {
    if (!ended || FWritten != file.Size) {
        Damaged(file, "damaged data");
    }
    if (FCrc != file.Crc) {
        Damaged(file, "CRC mismatch");
    }
}

} // namespace kestrow
