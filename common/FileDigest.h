#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>

namespace kestrow {

enum class TDigestKind { dkMd5, dkSha256 };

// An incremental MD5 or SHA-256, fed in pieces, so no file is held whole.
class TDigest {
public:
    explicit TDigest(TDigestKind kind);
    ~TDigest();
    TDigest(const TDigest&) = delete;
    TDigest& operator=(const TDigest&) = delete;
    void Update(const void* data, size_t size);
    // Lower-case hexadecimal digits; the digest cannot be fed afterwards.
    std::string FinishHex();

private:
    struct TState;
    std::unique_ptr<TState> FState;
};

std::string Md5Hex(const std::string& bytes);
std::string Sha256Hex(const std::string& bytes);

// MD5 and SHA-256 of a file, computed together in one read. Either output may
// be null when it is not wanted. Returns false with the file system's message.
bool DigestFile(const std::filesystem::path& path, std::string* md5Hex, std::string* sha256Hex, std::string& error);

} // namespace kestrow
