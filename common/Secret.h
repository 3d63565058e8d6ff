#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kestrow {

// The bytes of a secret (a key, the S3 secret key, a passphrase) in memory
// that libsodium allocates (sodium_malloc): between guard pages, locked in
// RAM where the system allows it, left out of core dumps, and wiped when it
// is freed or replaced. Copies are deep and as guarded; nothing converts it
// back to an ordinary string behind the caller's back (View() is explicit).
class TSecret {
public:
    TSecret() = default;
    // Implicit: the bytes that came in (from a file, the keyring, a test)
    // are taken into guarded memory at once.
    TSecret(std::string_view bytes);
    TSecret(const std::string& bytes) : TSecret(std::string_view(bytes)) {}
    TSecret(const char* text) : TSecret(std::string_view(text)) {}
    TSecret(const TSecret& other);
    TSecret(TSecret&& other) noexcept;
    TSecret& operator=(const TSecret& other);
    TSecret& operator=(TSecret&& other) noexcept;
    ~TSecret();

    // `size` zero bytes, to be filled in place.
    static TSecret OfSize(size_t size);
    // The two texts one after the other (a key made of a prefix and a secret).
    static TSecret Joined(std::string_view first, std::string_view second);

    const char* data() const { return FData; }
    char* data() { return FData; }
    const unsigned char* Bytes() const { return reinterpret_cast<const unsigned char*>(FData); }
    unsigned char* Bytes() { return reinterpret_cast<unsigned char*>(FData); }
    size_t size() const { return FSize; }
    bool empty() const { return FSize == 0; }
    std::string_view View() const { return std::string_view(FData ? FData : "", FSize); }
    // Wipes and frees the bytes.
    void clear();

    // Compared in constant time for a given size.
    bool operator==(const TSecret& other) const;

private:
    char* FData = nullptr;
    size_t FSize = 0;
};

// Wipes the bytes of an ordinary string that held a secret on its way into
// or out of a TSecret, and empties it.
void WipeString(std::string& text);

} // namespace kestrow
