#pragma once

#include "storage/StorageConfig.h"
#include "transfer/ArchiveExtractor.h"
#include "transfer/JobContext.h"
#include "transfer/SendJob.h"

#include <exception>
#include <functional>
#include <string>

namespace kestrow {

struct TReceiveResult {
    TJobOutcome Outcome = TJobOutcome::joNothingToDo;
    std::string ErrorText;
    std::exception_ptr Error; // an error raised on the way (damaged registry or archive), already in ErrorText
    std::string PeerKeyName;
    std::string ManifestId; // names the manifest handled: the MD5 of its text
    TExtractedItems Items;  // what was placed, when done
};

// Says whether the bundle whose manifest has this identity is tried now;
// false leaves it in the bucket until a later poll.
using TBundleGate = std::function<bool(const std::string& manifestId)>;

// The name, in the private temporary folder, of the download of an archive
// whose manifest gives this MD5.
std::string IncomingArchiveName(const std::string& md5);

// Fetches the peer's waiting bundle into the target folder, reporting
// progress through the context. The archive's tail comes first and the plan
// is checked on it; the body is then unpacked while it lands (refused above
// the bundle limit), and its files go in place once its MD5 and every CRC
// matched. A download cut off is taken up at the next poll while the bundle
// is the same. The bundle's two objects are deleted only if its manifest is
// still the one that was fetched (a bundle sent meanwhile stays for the next
// poll). Never throws: an error raised on the way ends the receive as failed
// with the error kept in the result.
TReceiveResult ReceiveBundle(const TStorageConfig& config, const std::string& targetFolder, TJobContext& context,
                             const TBundleGate& gate = TBundleGate(),
                             int64_t maxArchiveBytes = MaxBundleSize + ReceivedBundleMargin);

} // namespace kestrow
