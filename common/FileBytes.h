#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace kestrow {

class TSecret;

// Writes every byte to the descriptor, going on after short writes and
// interrupted calls. Returns 0, or the errno of the write that failed.
int WriteAllBytes(int fd, const char* data, size_t size);

// Throws std::filesystem::filesystem_error: what failed, on which path, and
// the errno it failed with.
[[noreturn]] void ThrowFileError(const std::string& what, const std::filesystem::path& path, int error);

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
// again when it fails, and its failure is not told). For the records of the
// private state folder.
int WriteFileDurably(const std::filesystem::path& path, const std::string& bytes, mode_t mode);

// The same for a file that holds a secret (the settings, the sealing key),
// in a folder that is not checked private: a fresh temporary name each time,
// created with O_EXCL and O_NOFOLLOW (nothing planted there is written
// through or followed), given its mode before its first byte. Returns 0, or
// the errno of the step that failed; the temporary file is then removed, and
// when even that fails, its path goes to leftBehind (when given), so that
// the caller can tell it.
int WriteSecretFileDurably(const std::filesystem::path& path, std::string_view bytes, mode_t mode,
                           std::filesystem::path* leftBehind = nullptr);

// The words added to a failure whose temporary file could not be removed.
std::string LeftBehindText(const std::filesystem::path& leftBehind);

// Reads a small file that holds a secret straight into guarded memory,
// without following a link. False with the errno when it cannot be read.
[[nodiscard]] bool ReadSecretFile(const std::filesystem::path& path, TSecret& bytes, int& error);

// Flushes a folder's entries (names made, renamed or removed in it) to disk.
// Returns 0, or the errno of the step that failed.
int SyncFolder(const std::filesystem::path& folder);

} // namespace kestrow
