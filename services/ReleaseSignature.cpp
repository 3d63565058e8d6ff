#include "services/ReleaseSignature.h"

#include "common/Base64.h"
#include "common/FileBytes.h"

#include <memory>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <optional>

namespace kestrow {

namespace {

struct TPkeyDeleter {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct TBioDeleter {
    void operator()(BIO* b) const { BIO_free(b); }
};
struct TMdCtxDeleter {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

} // namespace

bool VerifyReleaseSignature(const std::filesystem::path& AFileName, const std::string& signatureBase64,
                            const std::string& publicKeyPem) {
    const std::optional<std::string> signature = DecodeBase64(signatureBase64);
    if (!signature || signature->empty() || publicKeyPem.empty()) {
        return false;
    }
    // The build setting may hold only the key's base64 body, on one line.
    std::string pem = publicKeyPem;
    if (pem.find("-----BEGIN") == std::string::npos) {
        pem = "-----BEGIN PUBLIC KEY-----\n" + pem + "\n-----END PUBLIC KEY-----\n";
    }
    std::unique_ptr<BIO, TBioDeleter> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!bio) {
        return false;
    }
    std::unique_ptr<EVP_PKEY, TPkeyDeleter> key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
    if (!key || EVP_PKEY_id(key.get()) != EVP_PKEY_ED25519) {
        return false;
    }
    std::string message;
    if (!ReadWholeFile(AFileName, message)) {
        return false;
    }
    std::unique_ptr<EVP_MD_CTX, TMdCtxDeleter> context(EVP_MD_CTX_new());
    if (!context || EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
        return false;
    }
    return EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(signature->data()), signature->size(),
                            reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

} // namespace kestrow
