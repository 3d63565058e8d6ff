#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

namespace kestrow {

// Writes every byte to the descriptor, going on after short writes and
// interrupted calls. Returns 0, or the errno of the write that failed.
int WriteAllBytes(int fd, const char* data, size_t size);

// Reads the whole file into bytes. Returns false, with bytes empty, when the
// file cannot be opened.
bool ReadWholeFile(const std::filesystem::path& path, std::string& bytes);

} // namespace kestrow
