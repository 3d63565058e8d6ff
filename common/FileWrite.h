#pragma once

#include <cstddef>

namespace kestrow {

// Writes every byte to the descriptor, going on after short writes and
// interrupted calls. Returns 0, or the errno of the write that failed.
int WriteAllBytes(int fd, const char* data, size_t size);

} // namespace kestrow
