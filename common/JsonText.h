#pragma once

#include <rapidjson/document.h>
#include <string>
#include <string_view>

namespace kestrow {

// Compact JSON in pure ASCII: no blanks or line breaks, the short escapes for
// quote, backslash, \b \t \n \f \r, \u with upper-case hex digits for every
// other control character and everything above U+007F (surrogate pairs
// beyond U+FFFF), "/" and U+007F as they are. The value's strings are UTF-8.
std::string ToCompactAsciiJson(const rapidjson::Value& value);

// The text of a member as the readers of the bucket's JSON take it: the first
// member of that exact name; absent or null reads as empty text. Throws
// std::runtime_error for a member of another type.
std::string MemberText(const rapidjson::Value& object, const char* name);

// True when the bytes are valid UTF-8 (no overlongs, no surrogates).
bool IsValidUtf8(std::string_view bytes);

} // namespace kestrow
