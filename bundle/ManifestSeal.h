#pragma once

#include "storage/StorageConfig.h"

#include <string>

namespace kestrow {

// How a manifest read from the bucket stands against this computer's sealing
// key.
enum class TManifestSeal {
    msPlain,    // a manifest in the clear
    msOpened,   // sealed, and opened with this computer's key
    msNoKey,    // sealed, and this computer has no passphrase
    msOtherKey, // sealed with another passphrase
    msDamaged,  // sealed, and damaged or tampered with
};

struct TOpenedManifest {
    TManifestSeal Seal = TManifestSeal::msPlain;
    std::string Json;          // the manifest's JSON: the text itself when plain; empty when it did not open
    std::string ArchiveHeader; // opened: the sealed header of the archive it names
    bool Readable() const { return Seal == TManifestSeal::msPlain || Seal == TManifestSeal::msOpened; }
};

// Opens the manifest stored under the key name's manifest key.
TOpenedManifest OpenStoredManifest(const TStorageConfig& config, const std::string& keyName, const std::string& stored);

// The text to store for a manifest: the JSON itself without sealing, the
// sealed manifest (with the archive's sealed header) with it.
std::string StoredManifestText(const TStorageConfig& config, const std::string& keyName, const std::string& json,
                               const std::string& archiveHeader);

// The short words for a manifest that did not open, for the lists of waiting
// files; empty for one that did.
std::string SealedManifestNote(TManifestSeal seal);

} // namespace kestrow
