#pragma once

#include "common/UtcTime.h"
#include "storage/StorageConfig.h"

#include <cstdint>
#include <string>
#include <vector>

namespace kestrow {

// The listings a computer takes of its own corner of the bucket, to find what
// a killed or failed run left there. Each follows the listing's pages to the
// end, makes signed requests tried again after passing faults, and gives the
// server's own clock (its Date header) with the records, so that their ages
// are told by one clock whatever this computer's clock says.

struct TListedObject {
    std::string Key;
    uint64_t Size = 0;
    std::string ETag; // as listed, quotes removed
    TUtcTime LastModified{};
};

struct TListedUpload {
    std::string Key;
    std::string UploadId;
    TUtcTime Initiated{};
};

// The objects whose keys begin with the prefix. False with the error text.
[[nodiscard]] bool StorageListObjectsUnder(const TStorageConfig& config, const std::string& prefix,
                                           std::vector<TListedObject>& objects, TUtcTime& serverNow,
                                           std::string& errorText);

// The multipart uploads, neither completed nor aborted, whose keys begin with
// the prefix. False with the error text.
[[nodiscard]] bool StorageListMultipartUploads(const TStorageConfig& config, const std::string& prefix,
                                               std::vector<TListedUpload>& uploads, TUtcTime& serverNow,
                                               std::string& errorText);

} // namespace kestrow
