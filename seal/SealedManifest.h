#pragma once

#include "seal/SealedStream.h"

#include <cstdint>
#include <string>

namespace kestrow {

// A sealed bundle's manifest, as stored under the manifest's usual key:
// exactly {"Sealed":"<base64>"}, the standard alphabet with its padding and
// nothing else, whose value is a sealed stream (kind manifest). Its plain
// bytes are the archive's sealed header (so that any range of the archive
// opens before the archive's own header has arrived), what the receiver
// needs to tell the bundle, its sender and its freshness from any other, the
// archive's length before its padding, then the length of the manifest's
// JSON (4 bytes, big-endian), that JSON, and zeros up to the manifest's size
// class (ManifestSizeClass). The layout, byte by byte, is in docs/protocol.md.

// What the seal carries beside the JSON.
struct TSealedManifestFields {
    std::string ArchiveHeader; // the archive's sealed header (SealHeaderBytes)
    std::string BundleId;      // SealedBundleIdBytes random bytes: the bundle's identity
    uint64_t Sequence = 0;     // the sender's sequence: every later bundle of it has a larger one
    uint64_t ArchiveSize = 0;  // the zip archive's length, before its padding
    std::string SenderKeyName; // the key name of the computer that sealed it
    // The key name of the computer it was sealed for; empty in a bundle
    // sealed before bundles were addressed, which is for the sender's peer.
    std::string TargetKeyName;
    bool operator==(const TSealedManifestFields&) const = default;
};

inline constexpr size_t SealedBundleIdBytes = 16;

// True for a stored manifest that claims to be sealed: a JSON object with a
// "Sealed" member, whether it is of the one accepted form or not. Any other
// text is a manifest in the clear.
bool IsSealedManifest(const std::string& stored);

// The stored text of a sealed manifest.
std::string SealManifest(const std::string& json, const TSealedManifestFields& fields, const TSecret& sealingKey,
                         const std::string& manifestObjectKey);

// Opens a stored sealed manifest: the JSON and the fields, or why not. A text
// that is not exactly of the stored form (spaces, another member, a line
// break or another alphabet in the base64) is soDamaged, unopened.
[[nodiscard]] TSealOpening OpenSealedManifest(const std::string& stored, const TSecret& sealingKey,
                                              const std::string& manifestObjectKey, std::string& json,
                                              TSealedManifestFields& fields);

} // namespace kestrow
