/*
 * Wraps an OpenSSL EVP digest context in TDigest, whose state sits in a private struct so that
 * OpenSSL's types stay out of the header. A digest is created, fed with Update any number of
 * times, and finished once with FinishHex. Md5Hex and Sha256Hex run that cycle over one string.
 * DigestFile feeds a file through one buffer into both digests in a single pass.
 */
#include "common/FileDigest.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <openssl/evp.h>
#include <stdexcept>
#include <unistd.h>
#include <vector>

namespace kestrow {

struct TDigest::TState {
    EVP_MD_CTX* Context = nullptr;
};

TDigest::TDigest(TDigestKind kind) : FState(std::make_unique<TState>()) {
    FState->Context = EVP_MD_CTX_new();
    const EVP_MD* md = kind == TDigestKind::dkMd5 ? EVP_md5() : EVP_sha256();
    // A failed allocation or start frees the context here, because the destructor never runs when
    // the constructor throws; EVP_MD_CTX_free accepts null.
    if (!FState->Context || EVP_DigestInit_ex(FState->Context, md, nullptr) != 1) {
        EVP_MD_CTX_free(FState->Context);
        throw std::runtime_error("Cannot start a digest");
    }
}

TDigest::~TDigest() {
    EVP_MD_CTX_free(FState->Context);
}

void TDigest::Update(const void* data, size_t size) {
    EVP_DigestUpdate(FState->Context, data, size);
}

std::string TDigest::FinishHex() {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(FState->Context, out, &len);
    static const char* hex = "0123456789abcdef";
    std::string text;
    text.reserve(len * 2);
    for (unsigned int i = 0; i < len; ++i) {
        // Each byte gives two digits, high half first: 0xA7 becomes "a7".
        text += hex[out[i] >> 4];
        text += hex[out[i] & 15];
    }
    return text;
}

std::string Md5Hex(const std::string& bytes) {
    TDigest d(TDigestKind::dkMd5);
    d.Update(bytes.data(), bytes.size());
    return d.FinishHex();
}

std::string Sha256Hex(const std::string& bytes) {
    TDigest d(TDigestKind::dkSha256);
    d.Update(bytes.data(), bytes.size());
    return d.FinishHex();
}

bool DigestFile(const std::filesystem::path& path, std::string* md5Hex, std::string* sha256Hex, std::string& error) {
    error.clear();
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = std::string(std::strerror(errno)) + ": " + path.string();
        return false;
    }
    TDigest md5(TDigestKind::dkMd5);
    TDigest sha(TDigestKind::dkSha256);
    std::vector<char> buffer(1 << 20);
    for (;;) {
        ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            error = std::string(std::strerror(errno)) + ": " + path.string();
            ::close(fd);
            return false;
        }
        if (n == 0) {
            break;
        }
        // Both digests exist even when one output is null; only the wanted ones are fed and
        // finished.
        if (md5Hex) {
            md5.Update(buffer.data(), static_cast<size_t>(n));
        }
        if (sha256Hex) {
            sha.Update(buffer.data(), static_cast<size_t>(n));
        }
    }
    ::close(fd);
    if (md5Hex) {
        *md5Hex = md5.FinishHex();
    }
    if (sha256Hex) {
        *sha256Hex = sha.FinishHex();
    }
    return true;
}

} // namespace kestrow
