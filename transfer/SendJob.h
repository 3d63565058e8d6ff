#pragma once

#include "storage/StorageConfig.h"
#include "transfer/Bundle.h"
#include "transfer/JobContext.h"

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

// Packs the paths into one bundle and stores archive and manifest under this
// computer's keys, reporting progress through the context. Returns joDone;
// joNothingToDo for an empty list; joFailed with an empty error text for a
// bundle over the size limit (packing stops as soon as it is passed), and
// with the storage client's text for a failed upload; joCancelled when the
// context was cancelled, in which case no object of this send and no
// temporary file remain. A path that cannot be packed throws. `packed`, when
// given, receives the files of the bundle once it was packed.
TJobOutcome SendBundle(const TStorageConfig& config, const std::vector<std::string>& paths, TJobContext& context,
                       std::string& errorText, int64_t maxBundleSize = MaxBundleSize, TFileList* packed = nullptr);

} // namespace kestrow
