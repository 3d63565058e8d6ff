#include "engine/OwnBundle.h"

#include "bundle/RefusalNote.h"
#include "common/FileDigest.h"
#include "engine/TransferHistory.h"
#include "engine/WithdrawalText.h"

#include <stdexcept>

namespace kestrow {

TOwnBundleState LookAfterOwnBundle(const TStorageConfig& config, const TSweepOptions& options) {
    TOwnBundleState state = TendOwnBundle(config, options);
    // A send withdrawn with its computer reads so in the history; its words
    // are what the look tells.
    for (const TSentBundle& sent : state.Withdrawn) {
        try {
            const std::string bundleId = Md5Hex(sent.Manifest);
            const std::vector<std::string> names = RecordWithdrawalOfSend(bundleId, WithdrawnHistoryText(sent));
            state.WithdrawnTexts.push_back(WithdrawnSendText(sent, names));
        } catch (const std::runtime_error&) {
            state.WithdrawnTexts.push_back(WithdrawnSendText(sent, {}));
        }
    }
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
