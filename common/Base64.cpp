/*
 * Converts bytes to and from Base64 through OpenSSL's block codec. Encoding sizes a buffer for the
 * whole output and trims it to the count written. Decoding strips blanks, restores missing padding
 * so the codec sees whole groups of four, then trims the zero bytes the codec gives for each pad.
 */
#include "common/Base64.h"

#include <openssl/evp.h>

namespace kestrow {

std::string EncodeBase64(std::string_view bytes) {
    // Four characters for each started group of three bytes, plus one for the terminator
    // EVP_EncodeBlock writes: 5 bytes give 4*((5+2)/3)+1 = 9.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

std::optional<std::string> DecodeBase64(std::string_view text) {
    std::string compact;
    compact.reserve(text.size() + 2);
    for (char c : text) {
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n') {
            compact += c;
        }
    }
    // EVP_DecodeBlock takes whole groups of four only.
    if (compact.size() % 4 == 1) {
        return std::nullopt;
    }
    // A remainder of 2 or 3 is a last group whose padding was left out, so "QQ" becomes "QQ==".
    while (compact.size() % 4 != 0) {
        compact += '=';
    }
    if (compact.empty()) {
        return std::string();
    }
    std::string out(compact.size() / 4 * 3, '\0');
    const int n =
        EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                        reinterpret_cast<const unsigned char*>(compact.data()), static_cast<int>(compact.size()));
    if (n < 0) {
        return std::nullopt;
    }
    // EVP_DecodeBlock counts the padding as zero bytes.
    size_t padding = 0;
    while (padding < 2 && compact[compact.size() - 1 - padding] == '=') {
        ++padding;
    }
    // "QQ==" makes the codec report 3 bytes; less its 2 pads, that leaves the 1 real byte.
    out.resize(static_cast<size_t>(n) - padding);
    return out;
}

} // namespace kestrow
