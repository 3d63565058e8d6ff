#include "common/Secret.h"

#include <cstring>
#include <new>
#include <sodium.h>
#include <stdexcept>

namespace kestrow {

namespace {

// sodium_malloc needs the page size that sodium_init finds.
void EnsureSodium() {
    if (sodium_init() < 0) {
        throw std::runtime_error("The cryptography library cannot start");
    }
}

char* Allocate(size_t size) {
    if (size == 0) {
        return nullptr;
    }
    EnsureSodium();
    void* memory = sodium_malloc(size);
    if (!memory) {
        throw std::bad_alloc();
    }
    return static_cast<char*>(memory);
}

} // namespace

TSecret::TSecret(std::string_view bytes) : FData(Allocate(bytes.size())), FSize(bytes.size()) {
    if (FSize > 0) {
        std::memcpy(FData, bytes.data(), FSize);
    }
}

TSecret::TSecret(const TSecret& other) : TSecret(other.View()) {}

TSecret::TSecret(TSecret&& other) noexcept : FData(other.FData), FSize(other.FSize) {
    other.FData = nullptr;
    other.FSize = 0;
}

TSecret& TSecret::operator=(const TSecret& other) {
    if (this != &other) {
        TSecret copy(other);
        *this = std::move(copy);
    }
    return *this;
}

TSecret& TSecret::operator=(TSecret&& other) noexcept {
    if (this != &other) {
        clear();
        FData = other.FData;
        FSize = other.FSize;
        other.FData = nullptr;
        other.FSize = 0;
    }
    return *this;
}

TSecret::~TSecret() {
    clear();
}

TSecret TSecret::OfSize(size_t size) {
    TSecret secret;
    secret.FData = Allocate(size);
    secret.FSize = size;
    if (size > 0) {
        sodium_memzero(secret.FData, size);
    }
    return secret;
}

TSecret TSecret::Joined(std::string_view first, std::string_view second) {
    TSecret secret = OfSize(first.size() + second.size());
    if (!first.empty()) {
        std::memcpy(secret.FData, first.data(), first.size());
    }
    if (!second.empty()) {
        std::memcpy(secret.FData + first.size(), second.data(), second.size());
    }
    return secret;
}

void TSecret::clear() {
    if (FData) {
        sodium_free(FData); // wipes before it frees
    }
    FData = nullptr;
    FSize = 0;
}

bool TSecret::operator==(const TSecret& other) const {
    return FSize == other.FSize && (FSize == 0 || sodium_memcmp(FData, other.FData, FSize) == 0);
}

void WipeString(std::string& text) {
    if (!text.empty()) {
        sodium_memzero(text.data(), text.size());
    }
    text.clear();
}

} // namespace kestrow
