#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <sys/types.h>

namespace kestrow {

// Writes every byte to the descriptor, going on after short writes and
// interrupted calls. Returns 0, or the errno of the write that failed.
int WriteAllBytes(int fd, const char* data, size_t size);

// Reads up to size bytes from the offset, going on after interrupted calls.
// Returns the count read, 0 at the end of the file, or -1 with errno set.
ssize_t ReadAt(int fd, void* data, size_t size, uint64_t offset);

// Reads the whole file into bytes. Returns false, with bytes empty, when the
// file cannot be opened.
bool ReadWholeFile(const std::filesystem::path& path, std::string& bytes);

// Writes the bytes under a temporary name beside the file, flushes them to
// disk, renames them into place with the mode given and flushes the folder:
// a crash leaves the old file or the new one, whole. Returns 0, or the errno
// of the step that failed before the rename (the temporary file is then
// gone); once renamed, the write counts as done (the folder's flush is tried
// again when it fails, and its failure is not told).
int WriteFileDurably(const std::filesystem::path& path, const std::string& bytes, mode_t mode);

// Flushes a folder's entries (names made, renamed or removed in it) to disk.
// Returns 0, or the errno of the step that failed.
int SyncFolder(const std::filesystem::path& folder);

} // namespace kestrow
