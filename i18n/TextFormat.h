#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>

namespace kestrow {

// The pattern with %1 to %9 replaced by the values, in one pass: a value that
// holds "%2" itself is not replaced again.
std::string FillText(const std::string& pattern, std::initializer_list<std::string> values);

// The key of a text that counts, for this count in the current language:
// the key itself for the plural, the key with "1" after it for the singular
// (English: 1; French: 0 and 1).
std::string CountedKey(const std::string& key, uint64_t count);

// "812 bytes", "12.4 MB", "1.3 GB" (decimal units) in the current language:
// French writes "12,4 Mo".
std::string FormatByteSize(int64_t bytes);

// A transfer rate: "12.3 MB/s", "12,3 Mo/s".
std::string FormatByteRate(double bytesPerSecond);

// A time left: "0:35", "12:05", "1:02:09".
std::string FormatDuration(int64_t seconds);

} // namespace kestrow
