#pragma once

#include "bundle/BundleObjects.h"
#include "storage/StorageConfig.h"

#include <cstdint>
#include <string>
#include <vector>

namespace kestrow {

// What a withdrawal of several bundles did.
struct TWithdrawnBundles {
    int Count = 0;                      // bundles taken away
    std::vector<std::string> Names;     // the files they carried, each name once
    std::vector<std::string> LeftNames; // the files of those that stay (the bucket did not answer)
    bool Complete = true;               // nothing is left that was to go
    std::string ErrorText;              // not complete: the storage client's words
};

// The names of the files a manifest lists, each once, added to `names`.
void AddFileNamesOf(const TManifestRead& manifest, std::vector<std::string>& names);

// Withdraws one place's bundle into the tally.
void WithdrawInto(const TStorageConfig& config, const std::string& place, TWithdrawnBundles& tally);

// A replacing send takes back this computer's bundles queued for the same
// computer before it (sequences below `sequence`): its lanes in that
// computer's inbox and, where the send is for its peer among the registry's
// first two or for nobody yet, its unaddressed lanes, which wait for that
// same computer. Each only while its manifest is the one read: one fetched
// meanwhile was delivered, not replaced.
TWithdrawnBundles WithdrawQueuedBefore(const TStorageConfig& config, const std::string& targetKeyName,
                                       bool unaddressedToo, uint64_t sequence);

} // namespace kestrow
