#pragma once

#include <filesystem>
#include <string>

namespace kestrow {

// True when the file's bytes carry a valid Ed25519 signature (base64) by the
// key (PEM, or only its base64 body).
[[nodiscard]] bool VerifyReleaseSignature(const std::filesystem::path& AFileName, const std::string& signatureBase64,
                                          const std::string& publicKeyPem);

} // namespace kestrow
