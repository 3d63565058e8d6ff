#include "share/ShareObjects.h"

#include "common/HttpTransport.h"
#include "common/JsonText.h"
#include "storage/AwsSigV4.h"

#include <cctype>
#include <openssl/rand.h>
#include <stdexcept>

namespace kestrow {

namespace {

constexpr size_t MaxNameBytes = 120;

bool IsLowerHex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

// Bytes a key or a header must not carry as they are.
bool IsUnsafeByte(unsigned char c) {
    return c < 0x20 || c == 0x7f || c == '/' || c == '\\' || c == '"';
}

bool IsBlankOrDot(char c) {
    return c == ' ' || c == '.';
}

} // namespace

std::string NewShareId() {
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) != 1) {
        throw std::runtime_error("No random bytes for a share's name");
    }
    static const char* hex = "0123456789abcdef";
    std::string id;
    for (unsigned char b : bytes) {
        id += hex[b >> 4];
        id += hex[b & 15];
    }
    return id;
}

bool IsShareId(const std::string& text) {
    if (text.size() != 32) {
        return false;
    }
    for (char c : text) {
        if (!IsLowerHex(c)) {
            return false;
        }
    }
    return true;
}

std::string ShareFileName(const std::string& name) {
    // Bytes that are not UTF-8 cannot be told apart: each becomes "_".
    const bool utf8 = IsValidUtf8(name);
    std::string safe;
    for (unsigned char c : name) {
        safe += (IsUnsafeByte(c) || (!utf8 && c >= 0x80)) ? '_' : static_cast<char>(c);
    }
    while (!safe.empty() && IsBlankOrDot(safe.front())) {
        safe.erase(safe.begin());
    }
    if (safe.size() > MaxNameBytes) {
        size_t cut = MaxNameBytes;
        while (cut > 0 && (static_cast<unsigned char>(safe[cut]) & 0xC0) == 0x80) {
            --cut; // not in the middle of a character
        }
        safe.resize(cut);
    }
    while (!safe.empty() && IsBlankOrDot(safe.back())) {
        safe.pop_back();
    }
    return safe.empty() ? "shared-file" : safe;
}

std::string ShareKey(const std::string& id, const std::string& safeName) {
    return SharePrefix + id + "/" + safeName;
}

bool ParseShareKey(const std::string& key, std::string& id, std::string& name) {
    const std::string prefix = SharePrefix;
    if (key.rfind(prefix, 0) != 0 || key.size() < prefix.size() + 34 || key[prefix.size() + 32] != '/') {
        return false;
    }
    const std::string maybeId = key.substr(prefix.size(), 32);
    const std::string maybeName = key.substr(prefix.size() + 33);
    if (!IsShareId(maybeId) || maybeName.empty() || ShareFileName(maybeName) != maybeName) {
        return false;
    }
    id = maybeId;
    name = maybeName;
    return true;
}

std::string ShareDisposition(const std::string& safeName) {
    // One "_" for each character outside ASCII in the older form, and the
    // UTF-8 name beside it when it has any.
    std::string ascii;
    for (unsigned char c : safeName) {
        if ((c & 0xC0) == 0x80) {
            continue;
        }
        ascii += (c >= 0x80 || IsUnsafeByte(c)) ? '_' : static_cast<char>(c);
    }
    if (ascii == safeName) {
        return "attachment; filename=\"" + ascii + "\""; // the short form: a smaller QR code
    }
    return "attachment; filename=\"" + ascii + "\"; filename*=UTF-8''" + PercentEncode(safeName, false);
}

std::string ShareExpiryText(TUtcTime expiresAt) {
    return std::to_string(std::chrono::floor<std::chrono::seconds>(expiresAt.time_since_epoch()).count());
}

std::optional<TUtcTime> ParseShareExpiry(const std::string& text) {
    if (text.empty() || text.size() > 12) {
        return std::nullopt;
    }
    for (char c : text) {
        if (!std::isdigit(static_cast<unsigned char>(c))) {
            return std::nullopt;
        }
    }
    return TUtcTime(std::chrono::seconds(std::stoll(text)));
}

std::optional<std::chrono::seconds> ParseShareLifetime(const std::string& text) {
    if (text.size() < 2 || text.size() > 4) {
        return std::nullopt;
    }
    const std::string number = text.substr(0, text.size() - 1);
    for (char c : number) {
        if (!std::isdigit(static_cast<unsigned char>(c))) {
            return std::nullopt;
        }
    }
    const long count = std::stol(number);
    std::chrono::seconds lifetime{};
    if (text.back() == 'h') {
        lifetime = std::chrono::hours(count);
    } else if (text.back() == 'd') {
        lifetime = std::chrono::hours(24 * count);
    } else {
        return std::nullopt;
    }
    if (count < 1 || lifetime > MaxPresignedLifetime) {
        return std::nullopt;
    }
    return lifetime;
}

} // namespace kestrow
