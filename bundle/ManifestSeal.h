#pragma once

#include "seal/SealedManifest.h"
#include "storage/StorageConfig.h"

#include <cstdint>
#include <string>

namespace kestrow {

// How a manifest read from the bucket stands against this computer's sealing
// key.
enum class TManifestSeal {
    msPlain,         // a manifest in the clear, and this computer takes those
    msNotSealed,     // in the clear, and this computer takes sealed bundles only: it will be refused
    msOpened,        // sealed, and opened with this computer's key
    msNoKey,         // sealed, and this computer has no passphrase
    msOtherKey,      // sealed with another passphrase
    msDamaged,       // sealed, and damaged or tampered with (or not of the one stored form)
    msEarlierFormat, // sealed by an earlier version of Kestrow
};

struct TOpenedManifest {
    TManifestSeal Seal = TManifestSeal::msPlain;
    // The manifest's JSON: the text itself when in the clear; empty when it did not open.
    std::string Json;
    TSealedManifestFields Sealed; // opened: what the seal carries beside the JSON
    bool Readable() const {
        return Seal == TManifestSeal::msPlain || Seal == TManifestSeal::msNotSealed || Seal == TManifestSeal::msOpened;
    }
};

// Opens the manifest stored under the key name's manifest key.
TOpenedManifest OpenStoredManifest(const TStorageConfig& config, const std::string& keyName, const std::string& stored);

// The text to store for a manifest: the JSON itself without sealing; with
// it, the sealed manifest that carries the fields (the archive's sealed
// header, the bundle's id and sequence, the archive's length, the sender).
std::string StoredManifestText(const TStorageConfig& config, const std::string& keyName, const std::string& json,
                               const TSealedManifestFields& fields);

// The short words for a manifest whose files are not listed: one that did
// not open, or one in the clear that this computer will refuse. Empty for
// one whose files can be listed.
std::string SealedManifestNote(TManifestSeal seal);

// A bundle's identity, the one name that the journal, the placing, the
// refusals told once and the engine's memory go by. For a sealed manifest
// that opened: what the seal authenticates, "sealed-<sequence, 16 hex
// digits>-<bundle id, 32 hex digits>", the same whatever the stored text's
// form; for any other, the MD5 of the stored text.
std::string BundleIdentity(const std::string& storedText, const TOpenedManifest& opened);

// The sequence and bundle id (hex) of a sealed bundle's identity; false for
// the identity of any other.
[[nodiscard]] bool SealedIdentityParts(const std::string& identity, uint64_t& sequence, std::string& bundleIdHex);

} // namespace kestrow
