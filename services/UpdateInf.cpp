/*
 * Turns the bytes of an update INF into a TUpdateInf, and compares dotted version texts.
 * ParseUpdateInf drops a UTF-8 byte-order mark and loads the rest as INI text. It then reads each
 * field through two local helpers: text keys fall back to a default, and integer keys become 0
 * when absent or not a plain decimal 32-bit number. ParseVersion splits a version into at most
 * four trimmed pieces using the same integer reader, and IsNewerVersion compares two such arrays.
 */
#include "services/UpdateInf.h"

#include "common/IniFile.h"

#include <optional>

namespace kestrow {

namespace {

// A decimal 32-bit integer with an optional sign, or nothing.
std::optional<int32_t> DecimalInt32(const std::string& text) {
    // An empty text or a lone sign gives nothing. The running value stops at 2147483648 so that
    // "-2147483648" passes, while "+2147483648" is turned away after the sign is applied.
    size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    if (i == text.size()) {
        return std::nullopt;
    }
    int64_t value = 0;
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') {
            return std::nullopt;
        }
        value = value * 10 + (text[i] - '0');
        if (value > 2147483648LL) {
            return std::nullopt;
        }
    }
    value = negative ? -value : value;
    if (value > 2147483647LL) {
        return std::nullopt;
    }
    return static_cast<int32_t>(value);
}

std::string TrimBlanksAndControls(const std::string& text) {
    size_t b = 0;
    size_t e = text.size();
    // Any byte up to and including the space is cut from both ends; the cast keeps UTF-8 bytes
    // above 0x7F, which a signed char would make negative.
    while (b < e && static_cast<unsigned char>(text[b]) <= ' ') {
        ++b;
    }
    while (e > b && static_cast<unsigned char>(text[e - 1]) <= ' ') {
        --e;
    }
    return text.substr(b, e - b);
}

} // namespace

TUpdateInf ParseUpdateInf(const std::string& bytes, const std::string& defaultLocalVersion) {
    // The byte-order mark is only stripped when it is the very first three bytes.
    const TIniFile ini = TIniFile::FromText(bytes.rfind("\xEF\xBB\xBF", 0) == 0 ? bytes.substr(3) : bytes);
    auto text = [&](const char* section, const char* key, const std::string& fallback) {
        return ini.Read(section, key).value_or(fallback);
    };
    auto integer = [&](const char* section, const char* key) -> int32_t {
        const std::optional<std::string> value = ini.Read(section, key);
        // Both a missing key and a value such as "12a" or "99999999999" read as 0.
        return value ? DecimalInt32(*value).value_or(0) : 0;
    };
    TUpdateInf inf;
    inf.Unconditional = integer("update", "unconditional");
    inf.Descr = text("update", "descr", "");
    inf.Url = text("file1", "url", "");
    inf.NewVersion = text("file1", "newversion", "");
    inf.LocalVersion = text("file1", "localversion", defaultLocalVersion);
    inf.Compressed = integer("file1", "compressed");
    inf.FileSize = integer("file1", "filesize");
    inf.Signature = text("file1", "signature", "");
    inf.RunBefore = text("action", "runbefore", "");
    return inf;
}

std::string UrlFolder(const std::string& AUrl) {
    const size_t slash = AUrl.rfind('/');
    return slash == std::string::npos ? AUrl + "/" : AUrl.substr(0, slash + 1);
}

TVersionNumbers ParseVersion(const std::string& AVersion) {
    TVersionNumbers version{0, 0, 0, 0};
    size_t start = 0;
    // At most four pieces are read, so "1.2.x.4.9" gives {1,2,0,4}: "x" is 0 and the fifth piece
    // is ignored.
    for (size_t i = 0; i < version.size(); ++i) {
        const size_t dot = AVersion.find('.', start);
        const std::string piece = AVersion.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        version[i] = DecimalInt32(TrimBlanksAndControls(piece)).value_or(0);
        if (dot == std::string::npos) {
            break;
        }
        start = dot + 1;
    }
    return version;
}

bool IsNewerVersion(const std::string& ACandidate, const std::string& ACurrent) {
    return ParseVersion(ACandidate) > ParseVersion(ACurrent);
}

} // namespace kestrow
