#include "engine/DropPoll.h"

#include "share/DropReceive.h"

namespace kestrow {

std::optional<TJobReport> ReceiveFromDrops(const TStorageConfig& config, const std::string& targetFolder,
                                           TJobContext& context) {
    const TDropReceipt receipt = ReceiveDrops(config, targetFolder, context, config.SameNames);
    if (receipt.Outcome != TJobOutcome::joDone && receipt.Outcome != TJobOutcome::joRefused) {
        return std::nullopt;
    }
    TJobReport report;
    report.Outcome = receipt.Outcome;
    report.FromPhone = true;
    report.Items = receipt.Items;
    report.MoreWaiting = true;
    for (const std::string& words : receipt.Refusals) {
        report.ErrorText += (report.ErrorText.empty() ? "" : "\n") + words;
    }
    return report;
}

} // namespace kestrow
