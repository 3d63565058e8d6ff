#pragma once

#include "common/UtcTime.h"

#include <chrono>
#include <optional>
#include <string>

namespace kestrow {

// Where shares live in the bucket, and the only unit that builds or reads
// their keys: share/<id>/<name>, the id 32 lower-case hex digits of 128
// random bits, so that a link cannot be guessed from another. Nothing of the
// bundle protocol lists, reads or deletes under this prefix.
inline constexpr const char* SharePrefix = "share/";

// The expiry kept with the object, in its metadata (x-amz-meta-kestrow-expires):
// seconds since the epoch, as the link's own date and lifetime give it.
inline constexpr const char* ShareExpiryMetadata = "kestrow-expires";

std::string NewShareId();
bool IsShareId(const std::string& text);

// The name a shared file goes under, in its key and in the header that
// names it to the browser: UTF-8 without control characters, separators,
// quotes or backslashes (each becomes "_"), no leading or trailing dots or
// blanks, at most 120 bytes; "shared-file" when nothing is left.
std::string ShareFileName(const std::string& name);

std::string ShareKey(const std::string& id, const std::string& safeName);
// True for a key of the form ShareKey makes, with its parts.
bool ParseShareKey(const std::string& key, std::string& id, std::string& name);

// The response-content-disposition a link asks for, so that the browser saves
// the file under its name: its ASCII form, and for a name outside ASCII the
// UTF-8 one beside it (RFC 6266). The name must have passed ShareFileName.
std::string ShareDisposition(const std::string& safeName);

std::string ShareExpiryText(TUtcTime expiresAt);
std::optional<TUtcTime> ParseShareExpiry(const std::string& text);

// "1h", "1d", "7d": a whole number of hours or days, up to the seven days a
// presigned link may live. Nothing for other text.
std::optional<std::chrono::seconds> ParseShareLifetime(const std::string& text);

} // namespace kestrow
