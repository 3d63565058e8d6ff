#pragma once

#include "common/UtcTime.h"
#include "storage/BucketRecord.h"
#include "storage/StorageConfig.h"

#include <string>
#include <vector>

namespace kestrow {

// A versioned bucket keeps what a plain DELETE removes (it only adds a delete
// marker) and what a PUT replaces: every bundle would stay stored, billed and
// readable by the provider. These requests find and remove those versions.

// GetBucketVersioning: the state, vnNever when the bucket never had it on.
// False with the error text; denied tells a refusal of the key's rights.
[[nodiscard]] bool StorageBucketVersioning(const TStorageConfig& config, TVersioning& versioning, bool& denied,
                                           std::string& errorText);

// One version of an object, or a delete marker.
struct TObjectVersion {
    std::string VersionId; // "null" for one written while versioning was off or suspended
    bool IsLatest = false;
    bool DeleteMarker = false;
    TUtcTime LastModified{};
};

// ListObjectVersions with the key as prefix: the versions and delete markers
// of that exact key alone. False with the error text; denied as above.
[[nodiscard]] bool StorageListKeyVersions(const TStorageConfig& config, const std::string& key,
                                          std::vector<TObjectVersion>& versions, bool& denied, std::string& errorText);

// DELETE of one version by its id; a version already gone counts as deleted.
[[nodiscard]] bool StorageDeleteVersion(const TStorageConfig& config, const std::string& key,
                                        const std::string& versionId, bool& denied, std::string& errorText);

// Asks the bucket's versioning state and keeps it in the bucket's record,
// which is given back (as it was, but for the state, when the question failed).
TBucketRecord LearnBucketVersioning(const TStorageConfig& config);

// Deletes for good what a versioned bucket keeps of a key that Kestrow has
// just deleted or written again: every version that is not the current
// object, then every delete marker. The current object, when one stands
// (written again, or by the other computer meanwhile), is never touched, so
// nothing another computer may still read goes. A marker goes only once the
// versions beneath it are gone, so no old version ever becomes current
// again. Nothing to do, and no request, unless the record says the bucket
// keeps versions. A refusal of the key's rights is kept in the record, to be
// told in words. False with the error text.
//
// While versioning is suspended, a write or a delete of the key takes the
// version id "null" again, replacing what stood under it: a "null" entry
// listed now may be an object written a moment later, so it stays, unless
// the key is one that nobody writes again (writtenOnce: a fresh archive key).
// It holds no bytes that a later write or delete of the key would keep.
[[nodiscard]] bool DeleteForGood(const TStorageConfig& config, const TBucketRecord& record, const std::string& key,
                                 std::string& errorText, bool writtenOnce = false);

// DeleteForGood with the bucket's record, for a caller that has nothing to
// tell of a failure: the key's next delete or write tries again.
void DeleteSupersededVersions(const TStorageConfig& config, const std::string& key, bool writtenOnce = false);

// A plain DELETE of the key (success on 204), then DeleteForGood with the
// bucket's record. False with the error text when the DELETE failed.
[[nodiscard]] bool StorageDeleteObjectForGood(const TStorageConfig& config, const std::string& key,
                                              std::string& errorText, bool writtenOnce = false);

// The words for a key that may not list or delete versions in a bucket that
// keeps them: what stays stored, and what to change at the provider. Empty
// text when there is nothing to say.
std::string VersionRightsText(const TBucketRecord& record);

} // namespace kestrow
