#include "engine/OwnBundle.h"

#include "bundle/RefusalNote.h"
#include "engine/TransferHistory.h"

#include <stdexcept>

namespace kestrow {

TOwnBundleState LookAfterOwnBundle(const TStorageConfig& config, const TSweepOptions& options) {
    TOwnBundleState state = TendOwnBundle(config, options);
    if (state.Refusal) {
        // The history is a record for the user; a look never fails for it.
        try {
            RecordRefusalOfSend(state.Refusal->BundleId, RefusalText(*state.Refusal));
        } catch (const std::runtime_error&) {
        }
    }
    return state;
}

} // namespace kestrow
