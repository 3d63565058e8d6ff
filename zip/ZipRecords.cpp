#include "zip/ZipRecords.h"

namespace kestrow {

namespace {

constexpr uint32_t LocalHeaderSignature = 0x04034b50u;
constexpr uint32_t CentralHeaderSignature = 0x02014b50u;
constexpr uint32_t Zip64EndSignature = 0x06064b50u;
constexpr uint32_t Zip64LocatorSignature = 0x07064b50u;
constexpr uint32_t EndSignature = 0x06054b50u;
constexpr uint16_t Zip64ExtraId = 0x0001;
// Versions needed to extract: 2.0 (Deflate, folders), 4.5 (ZIP64).
constexpr uint16_t VersionDeflate = 20;
constexpr uint16_t VersionZip64 = 45;
// Made by Unix (3): readers take the high 16 bits of the external attributes
// as the file's mode. The low byte is the format version the entry needs.
constexpr uint16_t MadeByUnix = 3u << 8;
constexpr uint16_t MadeByVersion = 30;
constexpr uint32_t Past32 = 0xFFFFFFFFu;
constexpr uint16_t Past16 = 0xFFFFu;

void Put(std::string& out, uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) {
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xFFu));
    }
}

} // namespace

std::string LocalHeader(const TZipEntryRecord& entry, bool final) {
    // Sizes that do not fit 32 bits go into the ZIP64 field, and the fixed
    // ones then say so; sizes that fit go into the fixed fields.
    const bool wide = entry.Zip64 && final && (entry.Size >= Past32 || entry.CompressedSize >= Past32);
    std::string out;
    out.reserve(30 + entry.Name.size() + 20);
    Put(out, LocalHeaderSignature, 4);
    Put(out, entry.Zip64 ? VersionZip64 : VersionDeflate, 2);
    Put(out, entry.Flags, 2);
    Put(out, entry.Method, 2);
    Put(out, entry.DosDateTime, 4);
    Put(out, final ? entry.Crc : 0, 4);
    if (!final) {
        Put(out, entry.Zip64 ? Past32 : 0, 4);
        Put(out, entry.Zip64 ? Past32 : 0, 4);
    } else if (wide) {
        Put(out, Past32, 4);
        Put(out, Past32, 4);
    } else {
        Put(out, entry.CompressedSize, 4);
        Put(out, entry.Size, 4);
    }
    Put(out, entry.Name.size(), 2);
    Put(out, entry.Zip64 ? 20 : 0, 2);
    out += entry.Name;
    if (entry.Zip64) {
        Put(out, Zip64ExtraId, 2);
        Put(out, 16, 2);
        Put(out, wide ? entry.Size : 0, 8);
        Put(out, wide ? entry.CompressedSize : 0, 8);
    }
    return out;
}

void AppendCentralHeader(std::string& directory, const TZipEntryRecord& entry) {
    const bool wideSize = entry.Size >= Past32;
    const bool wideCompressed = entry.CompressedSize >= Past32;
    const bool wideOffset = entry.LocalHeaderOffset >= Past32;
    const uint16_t extra = (wideSize ? 8 : 0) + (wideCompressed ? 8 : 0) + (wideOffset ? 8 : 0);
    const bool zip64 = extra > 0;
    Put(directory, CentralHeaderSignature, 4);
    Put(directory, MadeByUnix | (zip64 ? VersionZip64 : MadeByVersion), 2);
    Put(directory, zip64 ? VersionZip64 : VersionDeflate, 2);
    Put(directory, entry.Flags, 2);
    Put(directory, entry.Method, 2);
    Put(directory, entry.DosDateTime, 4);
    Put(directory, entry.Crc, 4);
    Put(directory, wideCompressed ? Past32 : entry.CompressedSize, 4);
    Put(directory, wideSize ? Past32 : entry.Size, 4);
    Put(directory, entry.Name.size(), 2);
    Put(directory, zip64 ? extra + 4 : 0, 2);
    Put(directory, 0, 2); // comment length
    Put(directory, 0, 2); // disk number
    Put(directory, 0, 2); // internal attributes
    Put(directory, entry.ExternalAttributes, 4);
    Put(directory, wideOffset ? Past32 : entry.LocalHeaderOffset, 4);
    directory += entry.Name;
    if (zip64) {
        Put(directory, Zip64ExtraId, 2);
        Put(directory, extra, 2);
        if (wideSize) {
            Put(directory, entry.Size, 8);
        }
        if (wideCompressed) {
            Put(directory, entry.CompressedSize, 8);
        }
        if (wideOffset) {
            Put(directory, entry.LocalHeaderOffset, 8);
        }
    }
}

std::string EndRecords(uint64_t entries, uint64_t offset, uint64_t size) {
    std::string out;
    // 65,535 entries still fit the 16-bit counts (the first writers of these
    // archives left them there, and readers take them).
    if (offset >= Past32 || entries > Past16) {
        const uint64_t zip64End = offset + size;
        Put(out, Zip64EndSignature, 4);
        Put(out, 44, 8); // the record's size after this field
        Put(out, VersionZip64, 2);
        Put(out, VersionZip64, 2);
        Put(out, 0, 4); // this disk
        Put(out, 0, 4); // the directory's disk
        Put(out, entries, 8);
        Put(out, entries, 8);
        Put(out, size, 8);
        Put(out, offset, 8);
        Put(out, Zip64LocatorSignature, 4);
        Put(out, 0, 4); // the ZIP64 end record's disk
        Put(out, zip64End, 8);
        Put(out, 1, 4); // disks
    }
    Put(out, EndSignature, 4);
    Put(out, 0, 2);
    Put(out, 0, 2);
    Put(out, entries >= Past16 ? Past16 : entries, 2);
    Put(out, entries >= Past16 ? Past16 : entries, 2);
    Put(out, size >= Past32 ? Past32 : size, 4);
    Put(out, offset >= Past32 ? Past32 : offset, 4);
    Put(out, 0, 2); // comment length
    return out;
}

} // namespace kestrow
