/*
 * Opens minizip readers on an archive, either on a file path or on bytes the caller holds in a
 * string. The in-memory reader plugs a table of minizip I/O callbacks into unzOpen2_64. The
 * table's opaque pointer is the caller's string, and each open gets its own TMemoryFile cursor
 * over it, which CloseMemory frees. The reader can only read and seek: writes report zero bytes
 * and the error callback never reports one. The string is borrowed, not copied, so it must outlive
 * the returned handle.
 */
#include "transfer/ArchiveSource.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace kestrow {

// Unlike OpenArchiveBytes, failure throws here, so callers of this function never receive a null
// handle.
TUnzipHandle OpenArchiveFile(const std::filesystem::path& archive) {
    unzFile handle = unzOpen64(archive.c_str());
    if (!handle) {
        throw std::runtime_error("Cannot open the archive (damaged or not a zip file): " + archive.string());
    }
    return TUnzipHandle(handle);
}

namespace {

// The read cursor of one open; Bytes points at the caller's string and is not owned by it.
struct TMemoryFile {
    const std::string* Bytes = nullptr;
    uint64_t Position = 0;
};

// The name and mode minizip passes are ignored; opaque is the string set in OpenArchiveBytes, and
// the cursor starts at offset 0.
voidpf ZCALLBACK OpenMemory(voidpf opaque, const void*, int) {
    return new TMemoryFile{static_cast<const std::string*>(opaque), 0};
}

uLong ZCALLBACK ReadMemory(voidpf, voidpf stream, void* buffer, uLong size) {
    auto* file = static_cast<TMemoryFile*>(stream);
    // A cursor at or past the end has nothing available, so the copy is empty. For example, with
    // 100 bytes, position 90 and a request of 64, ten bytes are copied and 10 is returned, which
    // minizip sees as a short read.
    const uint64_t available = file->Position < file->Bytes->size() ? file->Bytes->size() - file->Position : 0;
    const auto n = static_cast<uLong>(std::min<uint64_t>(size, available));
    std::memcpy(buffer, file->Bytes->data() + file->Position, n);
    file->Position += n;
    return n;
}

// A return of zero written bytes makes any write by minizip fail.
uLong ZCALLBACK WriteMemory(voidpf, voidpf, const void*, uLong) {
    return 0;
}

ZPOS64_T ZCALLBACK TellMemory(voidpf, voidpf stream) {
    return static_cast<TMemoryFile*>(stream)->Position;
}

long ZCALLBACK SeekMemory(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
    auto* file = static_cast<TMemoryFile*>(stream);
    uint64_t base = 0;
    switch (origin) {
    case ZLIB_FILEFUNC_SEEK_SET:
        base = 0;
        break;
    case ZLIB_FILEFUNC_SEEK_CUR:
        base = file->Position;
        break;
    case ZLIB_FILEFUNC_SEEK_END:
        base = file->Bytes->size();
        break;
    default:
        return -1;
    }
    const uint64_t target = base + offset; // offsets wrap as minizip's own do
    // Seeking to exactly the end is allowed, because minizip seeks there to find the end of
    // central directory; seeking beyond it returns -1 and leaves the position unchanged.
    if (target > file->Bytes->size()) {
        return -1;
    }
    file->Position = target;
    return 0;
}

int ZCALLBACK CloseMemory(voidpf, voidpf stream) {
    delete static_cast<TMemoryFile*>(stream);
    return 0;
}

// There is no error state to report, since short reads and failed seeks already signal through
// their return values.
int ZCALLBACK MemoryError(voidpf, voidpf) {
    return 0;
}

} // namespace

// The name "memory" reaches only OpenMemory, which ignores it. A null handle comes back when
// unzOpen2_64 finds no zip structure in the bytes.
TUnzipHandle OpenArchiveBytes(const std::string& bytes) {
    zlib_filefunc64_def functions{};
    functions.zopen64_file = OpenMemory;
    functions.zread_file = ReadMemory;
    functions.zwrite_file = WriteMemory;
    functions.ztell64_file = TellMemory;
    functions.zseek64_file = SeekMemory;
    functions.zclose_file = CloseMemory;
    functions.zerror_file = MemoryError;
    // opaque is a non-const void pointer in minizip's table; the callbacks only ever read through
    // it.
    functions.opaque = const_cast<std::string*>(&bytes);
    return TUnzipHandle(unzOpen2_64("memory", &functions));
}

} // namespace kestrow
