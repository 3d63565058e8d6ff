#pragma once

#include "seal/SealedStream.h"

#include <string>

namespace kestrow {

// A sealed bundle's manifest, as stored under the manifest's usual key: a
// JSON object with one member, {"Sealed":"<base64>"}, whose value is a sealed
// stream (kind manifest). Its plain bytes are the archive's sealed header
// (so that any range of the archive opens before the archive's own header has
// arrived), the length of the manifest's JSON (4 bytes, big-endian), that
// JSON, and zeros up to a multiple of 4 KiB, so that the provider learns
// neither the file names nor, but coarsely, how many there are.
inline constexpr size_t SealedManifestPadding = 4096;

// True for a stored manifest of that form (whether it opens or not).
bool IsSealedManifest(const std::string& stored);

// The stored text of a sealed manifest.
std::string SealManifest(const std::string& json, const std::string& archiveHeader, const std::string& sealingKey,
                         const std::string& manifestObjectKey);

// Opens a stored sealed manifest: the JSON and the archive's header, or why not.
[[nodiscard]] TSealOpening OpenSealedManifest(const std::string& stored, const std::string& sealingKey,
                                              const std::string& manifestObjectKey, std::string& json,
                                              std::string& archiveHeader);

} // namespace kestrow
