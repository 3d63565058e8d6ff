#include "i18n/TextFormat.h"

#include "i18n/Translations.h"

#include <cstdio>
#include <vector>

namespace kestrow {

std::string FillText(const std::string& pattern, std::initializer_list<std::string> values) {
    const std::vector<std::string> args(values);
    std::string text;
    text.reserve(pattern.size());
    for (size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] == '%' && i + 1 < pattern.size() && pattern[i + 1] >= '1' && pattern[i + 1] <= '9') {
            const size_t index = static_cast<size_t>(pattern[i + 1] - '1');
            if (index < args.size()) {
                text += args[index];
                ++i;
                continue;
            }
        }
        text += pattern[i];
    }
    return text;
}

std::string CountedKey(const std::string& key, uint64_t count) {
    const bool singular = CurrentLanguage() == TLanguage::lgFrench ? count <= 1 : count == 1;
    return singular ? key + "1" : key;
}

namespace {

// One decimal place, with the language's decimal separator.
std::string WithUnit(double value, const char* englishUnit, const char* frenchUnit) {
    const bool french = CurrentLanguage() == TLanguage::lgFrench;
    char number[64];
    std::snprintf(number, sizeof number, "%.1f", value);
    std::string text = number;
    if (french) {
        for (char& c : text) {
            if (c == '.') {
                c = ',';
            }
        }
    }
    return text + " " + (french ? frenchUnit : englishUnit);
}

struct TUnit {
    double Size;
    const char* English;
    const char* French;
};

constexpr TUnit Units[] = {{1e12, "TB", "To"}, {1e9, "GB", "Go"}, {1e6, "MB", "Mo"}, {1e3, "kB", "ko"}};

std::string ScaledBytes(double bytes, const char* suffix) {
    for (const TUnit& unit : Units) {
        if (bytes >= unit.Size) {
            return WithUnit(bytes / unit.Size, (std::string(unit.English) + suffix).c_str(),
                            (std::string(unit.French) + suffix).c_str());
        }
    }
    const bool french = CurrentLanguage() == TLanguage::lgFrench;
    const auto whole = static_cast<long long>(bytes);
    if (*suffix != '\0') {
        return std::to_string(whole) + (french ? " o" : " B") + suffix;
    }
    return std::to_string(whole) + (french ? " octets" : " bytes");
}

} // namespace

std::string FormatByteSize(int64_t bytes) {
    return ScaledBytes(static_cast<double>(bytes), "");
}

std::string FormatByteRate(double bytesPerSecond) {
    return ScaledBytes(bytesPerSecond, "/s");
}

std::string FormatDuration(int64_t seconds) {
    if (seconds < 0) {
        seconds = 0;
    }
    char text[32];
    if (seconds >= 3600) {
        std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", static_cast<long long>(seconds / 3600),
                      static_cast<long long>(seconds / 60 % 60), static_cast<long long>(seconds % 60));
    } else {
        std::snprintf(text, sizeof text, "%lld:%02lld", static_cast<long long>(seconds / 60),
                      static_cast<long long>(seconds % 60));
    }
    return text;
}

} // namespace kestrow
