/*
 * Builds and reads the bucket keys of shares, of the form share/<id>/<name>. Ids are 32 lower-case
 * hex digits from OpenSSL's random bytes. Names are cleaned by ShareFileName, and ParseShareKey
 * accepts only a name that cleaning leaves unchanged. ShareDisposition decodes the cleaned UTF-8
 * name into code points and maps each one to ASCII through AsciiOf and its table. It sends the
 * UTF-8 form only when the ASCII form differs. The rest converts expiry metadata to and from whole
 * epoch seconds and parses lifetimes such as "7d".
 */
#include "share/ShareObjects.h"

#include "common/HttpTransport.h"
#include "common/JsonText.h"
#include "storage/AwsSigV4.h"

#include <cctype>
#include <iterator>
#include <openssl/rand.h>
#include <stdexcept>

namespace kestrow {

namespace {

// Counted in bytes, not characters: a cut never splits a multi-byte character.
constexpr size_t MaxNameBytes = 120;

bool IsLowerHex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

// Bytes a key or a header must not carry as they are.
bool IsUnsafeByte(unsigned char c) {
    // Used both on raw name bytes and on code points below 0x80 in AsciiOf.
    return c < 0x20 || c == 0x7f || c == '/' || c == '\\' || c == '"';
}

bool IsBlankOrDot(char c) {
    return c == ' ' || c == '.';
}

} // namespace

// Each random byte gives two hex digits, high half first, so a byte 0xa7 gives "a7". Without
// random bytes the call throws rather than make a weaker id.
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

// Accepts exactly what NewShareId produces: upper-case hex or any other length is refused.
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
    // Leading blanks and dots go first, trailing ones after the cut, so the cut cannot leave a
    // trailing dot. For example, "  ..My/report.pdf. " becomes "My_report.pdf".
    while (!safe.empty() && IsBlankOrDot(safe.front())) {
        safe.erase(safe.begin());
    }
    if (safe.size() > MaxNameBytes) {
        size_t cut = MaxNameBytes;
        // A byte of the form 10xxxxxx continues a character. Stepping back until safe[cut] is a
        // lead byte drops the whole character that would straddle the limit. A two-byte character
        // at bytes 119 and 120 is dropped, leaving 119 bytes.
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
    // The key needs the prefix, 32 id characters, a "/" and at least one name byte. With "share/"
    // that is at least 40 bytes, with the "/" at index 38.
    if (key.rfind(prefix, 0) != 0 || key.size() < prefix.size() + 34 || key[prefix.size() + 32] != '/') {
        return false;
    }
    const std::string maybeId = key.substr(prefix.size(), 32);
    const std::string maybeName = key.substr(prefix.size() + 33);
    // Names such as "sealed" and "index.html" pass this check too, so callers tell those objects
    // apart by their metadata.
    if (!IsShareId(maybeId) || maybeName.empty() || ShareFileName(maybeName) != maybeName) {
        return false;
    }
    id = maybeId;
    name = maybeName;
    return true;
}

namespace {

// The Latin letters of U+00C0 to U+017F as ASCII: the letter without its
// accent, or the letters it is written with.
constexpr const char* LatinLetters[] = {
    // U+00C0
    "A",
    "A",
    "A",
    "A",
    "A",
    "A",
    "AE",
    "C",
    "E",
    "E",
    "E",
    "E",
    "I",
    "I",
    "I",
    "I",
    "D",
    "N",
    "O",
    "O",
    "O",
    "O",
    "O",
    "x",
    "O",
    "U",
    "U",
    "U",
    "U",
    "Y",
    "Th",
    "ss",
    "a",
    "a",
    "a",
    "a",
    "a",
    "a",
    "ae",
    "c",
    "e",
    "e",
    "e",
    "e",
    "i",
    "i",
    "i",
    "i",
    "d",
    "n",
    "o",
    "o",
    "o",
    "o",
    "o",
    "_",
    "o",
    "u",
    "u",
    "u",
    "u",
    "y",
    "th",
    "y",
    // U+0100
    "A",
    "a",
    "A",
    "a",
    "A",
    "a",
    "C",
    "c",
    "C",
    "c",
    "C",
    "c",
    "C",
    "c",
    "D",
    "d",
    "D",
    "d",
    "E",
    "e",
    "E",
    "e",
    "E",
    "e",
    "E",
    "e",
    "E",
    "e",
    "G",
    "g",
    "G",
    "g",
    "G",
    "g",
    "G",
    "g",
    "H",
    "h",
    "H",
    "h",
    "I",
    "i",
    "I",
    "i",
    "I",
    "i",
    "I",
    "i",
    "I",
    "i",
    "IJ",
    "ij",
    "J",
    "j",
    "K",
    "k",
    "k",
    "L",
    "l",
    "L",
    "l",
    "L",
    "l",
    "L",
    "l",
    "L",
    "l",
    "N",
    "n",
    "N",
    "n",
    "N",
    "n",
    "n",
    "N",
    "n",
    "O",
    "o",
    "O",
    "o",
    "O",
    "o",
    "OE",
    "oe",
    "R",
    "r",
    "R",
    "r",
    "R",
    "r",
    "S",
    "s",
    "S",
    "s",
    "S",
    "s",
    "S",
    "s",
    "T",
    "t",
    "T",
    "t",
    "T",
    "t",
    "U",
    "u",
    "U",
    "u",
    "U",
    "u",
    "U",
    "u",
    "U",
    "u",
    "U",
    "u",
    "W",
    "w",
    "Y",
    "y",
    "Y",
    "Z",
    "z",
    "Z",
    "z",
    "Z",
    "z",
    "s",
};
// One entry for each code point from 0xC0 to 0x17F, so that code - 0xC0 in AsciiOf stays in range.
static_assert(std::size(LatinLetters) == 0x180 - 0xC0);

// A character of the name as ASCII: itself, its letter without accent, the
// blank, dash or quote it stands for, or "_".
std::string AsciiOf(uint32_t code) {
    if (code < 0x80) {
        return IsUnsafeByte(static_cast<unsigned char>(code)) ? "_" : std::string(1, static_cast<char>(code));
    }
    if (code >= 0xC0 && code < 0x180) {
        return LatinLetters[code - 0xC0];
    }
    switch (code) {
    case 0xA0:
        return " ";
    case 0x2010:
    case 0x2011:
    case 0x2012:
    case 0x2013:
    case 0x2014:
        return "-";
    case 0x2018:
    case 0x2019:
        return "'";
    default:
        return "_";
    }
}

} // namespace

std::string ShareDisposition(const std::string& safeName) {
    // The older form in ASCII, readable: accents dropped, the UTF-8 name
    // beside it when it has any other character.
    std::string ascii;
    // The sequence length comes from the lead byte, and a stray continuation byte counts as one
    // byte. For example, C3 A9 has length 2, so code = 0xC3 & 0x1F = 0x03, then (0x03 << 6) | 0x29
    // = 0xE9, which is looked up in the table.
    for (size_t i = 0; i < safeName.size();) {
        const auto lead = static_cast<unsigned char>(safeName[i]);
        const size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
        uint32_t code = length == 1 ? lead : lead & (0x7F >> length);
        // The bound stops a sequence cut short at the end of the name from reading past it.
        for (size_t k = 1; k < length && i + k < safeName.size(); ++k) {
            code = (code << 6) | (static_cast<unsigned char>(safeName[i + k]) & 0x3F);
        }
        ascii += length == 1 && lead >= 0x80 ? "_" : AsciiOf(code);
        i += length;
    }
    if (ascii == safeName) {
        return "attachment; filename=\"" + ascii + "\""; // the short form: a smaller QR code
    }
    // The filename* parameter carries the exact UTF-8 name, percent-encoded. Browsers that
    // understand it use it instead of the ASCII filename.
    return "attachment; filename=\"" + ascii + "\"; filename*=UTF-8''" + PercentEncode(safeName, false);
}

// Whole seconds, rounded down: 90.5 seconds after the epoch gives "90".
std::string ShareExpiryText(TUtcTime expiresAt) {
    return std::to_string(std::chrono::floor<std::chrono::seconds>(expiresAt.time_since_epoch()).count());
}

std::optional<TUtcTime> ParseShareExpiry(const std::string& text) {
    // Only digits and at most 12 of them, so std::stoll cannot overflow and no sign is accepted.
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
    // One to three digits and a unit letter. For example, "7d" gives 7 × 24 = 168 hours, and "0h"
    // is refused by the count check. "999d" parses but exceeds MaxPresignedLifetime and gives
    // nothing.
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
