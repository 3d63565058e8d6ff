#pragma once

#include "common/HttpTransport.h"
#include "storage/StorageConfig.h"

#include <cstdint>
#include <string>
#include <vector>

namespace kestrow {

// One object uploaded in parts: every part but the last of one size, which
// S3 wants at least 5 MiB and Cloudflare R2 wants equal. Each call is one
// signed request, tried again after a passing fault like every request.

struct TUploadedPart {
    int Number = 0;
    std::string ETag; // as the server gave it, quotes included
};

// The object a completed upload made, for telling whether an attempt whose
// answer was lost already completed it.
struct TExpectedObject {
    uint64_t Size = 0;
    std::string Md5Hex; // of the whole object
};

// Starts an upload. When an attempt's answer was lost and a retry made the
// upload, any upload of the same key that the lost attempt made is aborted:
// the key must be this upload's alone.
[[nodiscard]] bool StorageCreateMultipartUpload(const TStorageConfig& config, const std::string& key,
                                                std::string& uploadId, std::string& errorText);

// Sends bytes [offset, offset + size) of the open file as part `number`.
// Over plain HTTP the part carries its own SHA-256, read from the file first,
// unless the object is checked end to end by its reader (see
// TObjectRequest::PayloadCheckedByReader). With a session, the part goes on
// the connection that the session's last part used, when it is still open.
// `answeredFailure`, when given, tells a failure that the server answered
// (with an error status) from one where no answer came (the network).
[[nodiscard]] bool StorageUploadPart(const TStorageConfig& config, const std::string& key, const std::string& uploadId,
                                     int number, int fd, uint64_t offset, uint64_t size, THttpObserver* observer,
                                     TUploadedPart& part, std::string& errorText, bool payloadCheckedByReader = false,
                                     THttpSession* session = nullptr, bool* answeredFailure = nullptr);

// Assembles the parts. A retry that finds the upload gone (an earlier
// attempt completed it, but its answer was lost) counts as success when the
// object is there as expected.
[[nodiscard]] bool StorageCompleteMultipartUpload(const TStorageConfig& config, const std::string& key,
                                                  const std::string& uploadId, const std::vector<TUploadedPart>& parts,
                                                  const TExpectedObject& expected, std::string& errorText);

// A part the server holds of an unfinished upload.
struct TListedPart {
    int Number = 0;
    std::string ETag; // as the server gave it, quotes included
    uint64_t Size = 0;
};

// The parts the server holds of the upload, in the order of their numbers.
// False with the error text; an upload the server no longer knows (completed
// or aborted) is false too, with `gone` set.
[[nodiscard]] bool StorageListParts(const TStorageConfig& config, const std::string& key, const std::string& uploadId,
                                    std::vector<TListedPart>& parts, bool& gone, std::string& errorText);

// Drops the parts, so that nothing unfinished stays to be billed.
[[nodiscard]] bool StorageAbortMultipartUpload(const TStorageConfig& config, const std::string& key,
                                               const std::string& uploadId, std::string& errorText);

// The ETag S3 gives an object assembled from parts: the MD5 of the parts'
// binary MD5s, a dash and their count.
std::string MultipartETag(const std::vector<std::string>& partMd5Hex);

} // namespace kestrow
