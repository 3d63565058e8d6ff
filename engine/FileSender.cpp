#include "engine/FileSender.h"

#include "bundle/Receive.h"
#include "bundle/Send.h"
#include "engine/JobContext.h"

namespace kestrow {

bool SendFiles(const TStorageConfig& config, const std::vector<std::string>& paths, std::string& errorText,
               int64_t maxBundleSize, const TSendTarget& target) {
    TJobContext context;
    return SendBundle(config, paths, context, errorText, maxBundleSize, nullptr, target) == TJobOutcome::joDone;
}

bool ReceiveBundles(const TStorageConfig& config, const std::string& targetFolder, std::string& errorText) {
    TJobContext context;
    TReceiveOptions options;
    options.SameNames = config.SameNames;
    const TReceiveResult result =
        ReceiveBundle(config, targetFolder, context, TBundleGate(), MaxBundleSize + ReceivedBundleMargin, options);
    if (result.Error) {
        std::rethrow_exception(result.Error);
    }
    errorText = result.ErrorText;
    return result.Outcome == TJobOutcome::joDone;
}

} // namespace kestrow
