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

// Writes the file whole under a temporary name beside it, with this mode,
// flushes it and renames it into place: a reader sees the old bytes or the
// new ones, never a part. Throws std::runtime_error naming the file.
void ReplaceFileContents(const std::filesystem::path& path, const std::string& bytes, std::filesystem::perms mode);

// Reads the whole file into bytes. Returns false, with bytes empty, when the
// file cannot be opened.
bool ReadWholeFile(const std::filesystem::path& path, std::string& bytes);

} // namespace kestrow
