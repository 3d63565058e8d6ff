#pragma once

#include <cstddef>
#include <memory>

namespace kestrow {

// A byte buffer that is allocated without being cleared: the archive's
// pieces, its write-back buffer and the hasher's reads fill it whole anyway.
struct TBytes {
    std::unique_ptr<unsigned char[]> Data;
    size_t Size = 0;
    size_t Capacity = 0;

    void Allocate(size_t capacity) {
        if (capacity > Capacity) {
            Data.reset(new unsigned char[capacity]);
            Capacity = capacity;
        }
        Size = 0;
    }
};

} // namespace kestrow
