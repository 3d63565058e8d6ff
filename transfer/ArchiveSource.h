#pragma once

#include <filesystem>
#include <memory>
#include <minizip/unzip.h>
#include <string>

namespace kestrow {

struct TUnzipClose {
    void operator()(void* archive) const { unzClose(archive); }
};
using TUnzipHandle = std::unique_ptr<void, TUnzipClose>;

// A zip reader on an archive file. Throws std::runtime_error when the file is
// not a zip archive (or cannot be read).
TUnzipHandle OpenArchiveFile(const std::filesystem::path& archive);

// A zip reader on archive bytes held in memory, which must outlive it; null
// when they are not a zip archive.
TUnzipHandle OpenArchiveBytes(const std::string& bytes);

} // namespace kestrow
