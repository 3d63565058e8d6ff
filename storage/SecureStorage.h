#pragma once

#include "common/Secret.h"

#include <string>
#include <string_view>

namespace kestrow {

// The stored form of a secret: single-line Base64 of AES-256-CBC output under
// a key derived from the build's pass phrase, with a fresh random salt and IV
// per call. Empty text gives empty text. Throws std::runtime_error when the
// cipher fails.
std::string ObfuscateSecret(std::string_view secret);

// The secret of a stored form, or empty text for anything that does not turn
// back into valid UTF-8 text. Line breaks and characters outside the Base64
// alphabet are skipped. Never throws.
TSecret RevealSecret(const std::string& stored) noexcept;

} // namespace kestrow
