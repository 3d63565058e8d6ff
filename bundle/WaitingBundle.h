#pragma once

#include "bundle/Manifest.h"
#include "bundle/ManifestSeal.h"
#include "bundle/RefusalNote.h"
#include "common/UtcTime.h"
#include "storage/StorageConfig.h"

#include <optional>
#include <string>

namespace kestrow {

// A computer's bundle as its manifest shows it in the bucket.
struct TWaitingBundle {
    std::string KeyName;
    bool Waiting = false;                        // the manifest is there
    std::optional<TUtcTime> UploadedAt;          // when the manifest gives a readable time
    TManifestView Manifest;                      // its file list, as far as it can be read
    TManifestSeal Seal = TManifestSeal::msPlain; // sealed ones are read with this computer's key
    std::optional<TToldRefusal> Refusal;         // this computer's: the other computer refused it
    bool Unreadable = false;                     // the manifest is not text
};

// Reads the bundle that waits under the key name. A missing manifest is no
// failure (Waiting stays false); false with the storage client's text when it
// cannot be read.
[[nodiscard]] bool ReadWaitingBundle(const TStorageConfig& config, const std::string& keyName, TWaitingBundle& bundle,
                                     std::string& errorText);

} // namespace kestrow
