#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kestrow {

// Base64 with the standard alphabet and padding, through OpenSSL's codec, on
// one line.
std::string EncodeBase64(std::string_view bytes);

// The bytes of a Base64 text. Blanks and line breaks are skipped and the
// padding may be left out; any other character outside the alphabet, or a
// length that no encoding has, gives nothing.
std::optional<std::string> DecodeBase64(std::string_view text);

} // namespace kestrow
