#pragma once

#include "common/HttpTransport.h"
#include "storage/Addressing.h"
#include "storage/BucketRecord.h"
#include "storage/StorageConfig.h"

#include <string>
#include <vector>

namespace kestrow {

// The bucket check of the connection test: once the addressing reached the
// bucket, what the protocol relies on, each as a verdict in words. Its
// findings go into the bucket's record, which the protocol reads.
//
// It writes, reads, overwrites and deletes one probe key of its own
// ("kestrow-check-<random>.txt"), which it removes in every version at the
// end, and starts and aborts one multipart upload of it. The bucket's
// configuration (versioning, lifecycle rules) is only read, never changed.

struct TBucketCheck {
    TAddressProbe Probe;
    bool Checked = false; // the addressing reached the bucket and the check ran
    bool Cancelled = false;
    TBucketRecord Record; // what was learnt, kept for the bucket when Checked
    // Why a finding stayed unknown, in the server's words, for the lines.
    std::string VersioningError;
    std::string ConditionsError;
    std::string LifecycleError;
    std::string LinksError;
    std::string DropPagesError;
};

// Whether a page of the bucket can take a drop: a probe page read through a
// presigned GET with the content-type override must come back as text/html
// and not as a download, and a presigned PUT signed for its length and type,
// as a drop's page sends, must be taken. Both probes are removed. The finding
// goes into the bucket's record; words tells why not (empty when it works).
TFinding CheckDropPages(const TStorageConfig& config, std::string& words);

// Probes the addressing within the limits, then checks the bucket and keeps
// the record. The observer of the limits may cancel between requests.
[[nodiscard]] TBucketCheck CheckBucket(const TStorageConfig& config, const TProbeLimits& limits);

// One line per verdict, in the current language: clock, rights, multipart,
// versioning (and the key's rights on versions), the three conditions, the
// lifecycle rule for unfinished uploads, and whether presigned links open.
std::vector<std::string> BucketCheckLines(const TBucketCheck& check);

// The connection test's whole text: ConnectionTestText, then the check's
// lines.
std::string BucketCheckText(const TStorageConfig& config, const TBucketCheck& check);

} // namespace kestrow
