#pragma once

#include "common/UtcTime.h"
#include "storage/StorageConfig.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace kestrow {

// What Kestrow learnt about a bucket, in one record: filled by the bucket
// check (and the versioning state again at each start), kept per bucket in
// the state folder, and read by the protocol, which never asks the server
// again what the record already says.

enum class TVersioning : uint8_t {
    vnUnknown = 0, // never asked, or the answer did not tell
    vnNever,       // versioning was never turned on: a delete is for good
    vnEnabled,
    vnSuspended, // versions written while it was on stay until deleted by id
};

// A right of the key, or a behaviour of the server, as last seen.
enum class TFinding : uint8_t {
    fdUnknown = 0,
    fdYes,
    fdNo,
};

// How a server takes a conditional request (If-None-Match: *, If-Match).
enum class TConditionHonour : uint8_t {
    chUnknown = 0,
    chHonoured, // acts while the condition holds, 412 when it does not
    chIgnored,  // acts whatever the condition says
    chRefused,  // answers 412 even while the condition holds
};

struct TBucketRecord {
    TUtcTime CheckedAt{};   // of the last bucket check; zero before the first
    std::string Addressing; // "virtual" or "path", as the check or the last listing found it
    // The region the bucket's server asked requests to be signed for, when
    // it named one other than its host name gives.
    std::string SigningRegion;
    // When this computer last swept what dead transfers of its own left in
    // the bucket (unfinished uploads, archives without their manifest).
    TUtcTime SweptAt{};
    // This computer's name and user ("NAME\nUSER") while the registry, as
    // last read, listed it as it is; empty when it did not.
    std::string RegisteredAs;
    // The server's clock less this computer's, from the answer's Date.
    std::optional<int64_t> ClockSkewSeconds;
    TFinding Read = TFinding::fdUnknown;
    TFinding Write = TFinding::fdUnknown;
    TFinding List = TFinding::fdUnknown;
    TFinding Delete = TFinding::fdUnknown;
    TFinding Multipart = TFinding::fdUnknown;
    TVersioning Versioning = TVersioning::vnUnknown;
    // The key's rights on versions: what a versioned bucket needs to delete for good.
    TFinding ListVersions = TFinding::fdUnknown;
    TFinding DeleteVersions = TFinding::fdUnknown;
    TConditionHonour IfNoneMatchOnPut = TConditionHonour::chUnknown;
    TConditionHonour IfMatchOnPut = TConditionHonour::chUnknown;
    TConditionHonour IfMatchOnDelete = TConditionHonour::chUnknown;
    // A lifecycle rule that aborts unfinished multipart uploads.
    TFinding AbortsUnfinishedUploads = TFinding::fdUnknown;
    // A link signed in its query string opens an object from a browser:
    // what a shared link relies on.
    TFinding PresignedLinks = TFinding::fdUnknown;
    // A page of the bucket renders as a page (a presigned GET with the
    // content-type override answered as text/html) and may upload to the
    // bucket with links signed for a length and a type: what a drop needs.
    TFinding DropPages = TFinding::fdUnknown;

    bool operator==(const TBucketRecord&) const = default;
};

// True when the bucket keeps versions of what is deleted or written again.
bool KeepsVersions(const TBucketRecord& record);

// The record of the settings' bucket (the endpoint, the bucket name and the
// access key, whose rights it holds), or an empty one when none was kept or
// it cannot be read.
TBucketRecord BucketRecordOf(const TStorageConfig& config);

// Keeps the record for the settings' bucket, written whole and renamed into
// place. A record that cannot be written is only lost: the next check or
// start learns it again.
void KeepBucketRecord(const TStorageConfig& config, const TBucketRecord& record);

// Reads the record, lets `change` change it and keeps it when something
// changed: one change at a time in this process, so that two threads that
// learn different things keep both. Returns the record as it now stands.
TBucketRecord UpdateBucketRecord(const TStorageConfig& config, const std::function<void(TBucketRecord&)>& change);

// The record as JSON, and back (false for text that is not a record).
std::string BucketRecordJson(const TBucketRecord& record);
[[nodiscard]] bool BucketRecordFromJson(const std::string& text, TBucketRecord& record);

// The names the JSON uses: "unknown", "never", "enabled", "suspended";
// "unknown", "yes", "no"; "unknown", "honoured", "ignored", "refused".
std::string VersioningName(TVersioning versioning);
std::string FindingName(TFinding finding);
std::string ConditionHonourName(TConditionHonour honour);

} // namespace kestrow
