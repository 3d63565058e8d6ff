#pragma once

#include <string>

namespace kestrow {

// The checks of what a user types for the endpoint and the bucket, made when
// it is typed and again before it is saved, so that a value no request could
// use is refused in words rather than failing later in the HTTP library's.

// An endpoint is an optional "http://" or "https://", then a host name, an
// IPv4 address or an IPv6 address in brackets, then an optional ":port" (1 to
// 65535), then optional trailing "/". False with the reason, in the current
// language. The text is taken as it is: the caller trims it first.
[[nodiscard]] bool CheckEndpoint(const std::string& endpoint, std::string& reason);

// S3's rules for a bucket's name: 3 to 63 small letters, digits, dots and
// hyphens, beginning and ending with a letter or a digit, no two dots in a
// row, not an IPv4 address, and none of the prefixes and suffixes that S3
// keeps for itself. False with the reason, in the current language.
[[nodiscard]] bool CheckBucketName(const std::string& bucket, std::string& reason);

} // namespace kestrow
