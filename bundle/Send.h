#pragma once

#include "bundle/Packing.h"
#include "bundle/TransferProgress.h"
#include "storage/StorageConfig.h"

#include <string>
#include <vector>

namespace kestrow {

// How a job ended.
enum class TJobOutcome {
    joDone,
    joNothingToDo, // nothing waited, or nothing was asked
    joFailed,      // a fault that the next attempt may not meet (the network, a full disk)
    joRefused,     // the bundle itself is at fault: damaged, refused by the checks, or its digest differs
    joCancelled,
};

// Packs the paths into one bundle and commits it to the bucket under this
// computer's key name, reporting progress through the context: the archive
// goes up under a key of its own, then the manifest that names it replaces
// the earlier one in one write (the commit), and then the earlier archive
// goes. Until the commit, the earlier bundle stays whole and receivable; a
// send that fails or is cancelled before it leaves nothing of its own.
// Returns joDone; joNothingToDo for an empty list; joRefused with its text for
// a bundle over the size limit (packing stops as soon as it is passed) or a
// file list too large to read; joFailed with the storage client's text for a
// failed upload; joCancelled when the context was cancelled before the
// commit. One send of this computer runs at a time, across programs: a send
// waits for another to end. A path that cannot be packed throws. `packed`,
// when given, receives the files of the bundle once it was packed.
TJobOutcome SendBundle(const TStorageConfig& config, const std::vector<std::string>& paths, TTransferProgress& context,
                       std::string& errorText, int64_t maxBundleSize = MaxBundleSize, TFileList* packed = nullptr);

} // namespace kestrow
