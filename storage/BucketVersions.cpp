/*
 * Sends the bucket's versioning requests: it reads the versioning state, lists one key's versions
 * page by page, and deletes a version by id. Each request goes through Ask, which turns an
 * unexpected status into error text and flags a 403 as denied. DeleteForGood combines these
 * requests under the kept record. It lists the key's versions, deletes the versions that are not
 * current, and then deletes the delete markers if all those versions went. It notes in the record,
 * through UpdateBucketRecord, whether the key was let list and delete versions.
 * LearnBucketVersioning writes the state that DeleteForGood and VersionRightsText later read, so
 * nothing is deleted until the record knows the bucket keeps versions.
 */
#include "storage/BucketVersions.h"

#include "i18n/Translations.h"
#include "storage/S3Errors.h"
#include "storage/S3Request.h"
#include "storage/S3Xml.h"
#include "storage/StorageClient.h"

namespace kestrow {

namespace {

// Pages beyond which a listing of one key's versions stops: a key of Kestrow
// has a handful, and a server that never ends a listing must not hold us.
constexpr int MaxPages = 20;

// Only 403 counts as a refusal. Any other failure leaves denied false, so the record's rights stay
// as they were.
bool IsDenial(const THttpResponse& response) {
    return response.Status == 403;
}

// One request whose success is `expected` (or any of 2xx when 0).
bool Ask(const TStorageConfig& config, TS3Call call, long expected, THttpResponse& response, bool& denied,
         std::string& errorText) {
    // Both outputs are reset first. A transport failure from PerformS3 returns false with denied
    // false and PerformS3's own error text.
    denied = false;
    errorText.clear();
    THttpRequest http;
    // Answers are capped at 16 MiB (16 << 20 = 16,777,216 bytes).
    http.MaxResponseBytes = 16 << 20;
    if (!PerformS3(config, call, http, response, errorText)) {
        return false;
    }
    // With expected 0, any 2xx succeeds: for example, 204 / 100 == 2.
    if (expected != 0 ? response.Status == expected : response.Status / 100 == 2) {
        return true;
    }
    denied = IsDenial(response);
    errorText = S3AnswerError(config, http, response);
    return false;
}

// The pointer to member picks the finding to set. Each call is its own locked update, which writes
// only when the kept finding differs.
void NoteRight(const TStorageConfig& config, TFinding TBucketRecord::*right, TFinding finding) {
    (void)UpdateBucketRecord(config, [&](TBucketRecord& record) { record.*right = finding; });
}

} // namespace

bool StorageBucketVersioning(const TStorageConfig& config, TVersioning& versioning, bool& denied,
                             std::string& errorText) {
    versioning = TVersioning::vnUnknown;
    TS3Call call;
    call.Method = "GET";
    call.Query = {{"versioning", ""}};
    THttpResponse response;
    if (!Ask(config, call, 200, response, denied, errorText)) {
        return false;
    }
    // A server that knows nothing of versioning may answer the bucket's listing.
    if (response.Body.find("VersioningConfiguration") == std::string::npos) {
        errorText = TranslateKey("MsgVersionsSansReponse");
        return false;
    }
    // A bucket that never had versioning answers with no Status at all.
    const std::string status = XmlElementText(response.Body, "Status");
    // Any other status text, including the empty text of a bucket that never had versioning,
    // counts as vnNever.
    versioning = status == "Enabled"     ? TVersioning::vnEnabled
                 : status == "Suspended" ? TVersioning::vnSuspended
                                         : TVersioning::vnNever;
    return true;
}

bool StorageListKeyVersions(const TStorageConfig& config, const std::string& key, std::vector<TObjectVersion>& versions,
                            bool& denied, std::string& errorText) {
    versions.clear();
    std::string keyMarker;
    std::string versionMarker;
    // The loop ends after MaxPages pages and returns true with the entries gathered so far.
    for (int page = 0; page < MaxPages; ++page) {
        TS3Call call;
        call.Method = "GET";
        call.Query = {{"prefix", key}, {"versions", ""}};
        // Both markers are sent together, and only from the second page on.
        if (!keyMarker.empty()) {
            call.Query.emplace_back("key-marker", keyMarker);
            call.Query.emplace_back("version-id-marker", versionMarker);
        }
        THttpResponse response;
        if (!Ask(config, call, 200, response, denied, errorText)) {
            return false;
        }
        for (const char* kind : {"Version", "DeleteMarker"}) {
            for (const std::string& entry : XmlElements(response.Body, kind)) {
                // The prefix takes longer keys too: another computer's, whose
                // name begins with this one's, is never ours to touch.
                if (XmlElementText(entry, "Key") != key) {
                    continue;
                }
                TObjectVersion version;
                version.VersionId = XmlElementText(entry, "VersionId");
                version.IsLatest = XmlElementText(entry, "IsLatest") == "true";
                version.DeleteMarker = std::string(kind) == "DeleteMarker";
                (void)ParseIso8601Utc(XmlElementText(entry, "LastModified"), version.LastModified);
                // An entry without an id cannot be deleted by id, so it is dropped.
                if (!version.VersionId.empty()) {
                    versions.push_back(std::move(version));
                }
            }
        }
        keyMarker = XmlElementText(response.Body, "NextKeyMarker");
        versionMarker = XmlElementText(response.Body, "NextVersionIdMarker");
        // Past the key itself, the listing has nothing more of it.
        if (XmlElementText(response.Body, "IsTruncated") != "true" || keyMarker.empty() || keyMarker != key) {
            return true;
        }
    }
    return true;
}

bool StorageDeleteVersion(const TStorageConfig& config, const std::string& key, const std::string& versionId,
                          bool& denied, std::string& errorText) {
    TS3Call call;
    call.Method = "DELETE";
    call.Key = key;
    call.Query = {{"versionId", versionId}};
    THttpResponse response;
    if (Ask(config, call, 0, response, denied, errorText)) {
        return true;
    }
    // A 404 for a version or key already gone counts as deleted, with the error cleared.
    // NoSuchBucket stays a failure, so a missing bucket is never taken for a finished delete.
    if (response.Status == 404 && S3ErrorCode(response) != "NoSuchBucket") {
        errorText.clear();
        return true;
    }
    return false;
}

TBucketRecord LearnBucketVersioning(const TStorageConfig& config) {
    TVersioning versioning = TVersioning::vnUnknown;
    bool denied = false;
    std::string ignored;
    // On any failure, including a refusal, the kept record comes back unchanged and the error text
    // is dropped.
    if (!StorageBucketVersioning(config, versioning, denied, ignored)) {
        return BucketRecordOf(config);
    }
    return UpdateBucketRecord(config, [&](TBucketRecord& record) { record.Versioning = versioning; });
}

bool DeleteForGood(const TStorageConfig& config, const TBucketRecord& record, const std::string& key,
                   std::string& errorText, bool writtenOnce) {
    errorText.clear();
    // Returns true without sending a request when the record does not say the bucket keeps
    // versions.
    if (!KeepsVersions(record) || key.empty()) {
        return true;
    }
    std::vector<TObjectVersion> versions;
    bool denied = false;
    if (!StorageListKeyVersions(config, key, versions, denied, errorText)) {
        // Only a 403 on the listing is kept as a refused right. Other failures leave the record as
        // it was.
        if (denied) {
            NoteRight(config, &TBucketRecord::ListVersions, TFinding::fdNo);
        }
        return false;
    }
    // `record` is the caller's copy, so NoteRight rereads the file and writes only if the kept
    // finding differs.
    if (record.ListVersions != TFinding::fdYes) {
        NoteRight(config, &TBucketRecord::ListVersions, TFinding::fdYes);
    }
    if (record.Versioning == TVersioning::vnSuspended && !writtenOnce) {
        // Both "null" versions and "null" markers are dropped, so neither is deleted.
        std::erase_if(versions, [](const TObjectVersion& version) { return version.VersionId == "null"; });
    }
    bool allGone = true;
    bool anyDeleted = false;
    // Keeps the first failure's text only. `denied` is shared with the listing, and Ask resets it
    // on each delete.
    const auto remove = [&](const TObjectVersion& version) {
        std::string error;
        if (StorageDeleteVersion(config, key, version.VersionId, denied, error)) {
            anyDeleted = true;
            return;
        }
        allGone = false;
        if (denied) {
            NoteRight(config, &TBucketRecord::DeleteVersions, TFinding::fdNo);
        }
        if (errorText.empty()) {
            errorText = error;
        }
    };
    for (const TObjectVersion& version : versions) {
        // The latest version that is not a marker is the current object, and it stays.
        if (!version.DeleteMarker && !version.IsLatest) {
            remove(version);
        }
    }
    // A marker over a version still there keeps that version from coming back.
    for (const TObjectVersion& version : versions) {
        // allGone is tested per marker, so one failed delete stops every later marker. For
        // example, with two old versions where one fails, no marker is deleted and false is
        // returned.
        if (version.DeleteMarker && allGone) {
            remove(version);
        }
    }
    // A right to delete versions is noted only after at least one delete and no failure. A key
    // with nothing to delete teaches nothing.
    if (anyDeleted && allGone && record.DeleteVersions != TFinding::fdYes) {
        NoteRight(config, &TBucketRecord::DeleteVersions, TFinding::fdYes);
    }
    return allGone;
}

void DeleteSupersededVersions(const TStorageConfig& config, const std::string& key, bool writtenOnce) {
    std::string ignored;
    (void)DeleteForGood(config, BucketRecordOf(config), key, ignored, writtenOnce);
}

bool StorageDeleteObjectForGood(const TStorageConfig& config, const std::string& key, std::string& errorText,
                                bool writtenOnce) {
    // A failed DELETE returns before any version is touched. A failure while cleaning versions
    // does not change the true result.
    if (!StorageDeleteObject(config, key, errorText)) {
        return false;
    }
    DeleteSupersededVersions(config, key, writtenOnce);
    return true;
}

std::string VersionRightsText(const TBucketRecord& record) {
    if (!KeepsVersions(record)) {
        return std::string();
    }
    // A refused listing is checked first, so it alone is reported when both rights are refused.
    if (record.ListVersions == TFinding::fdNo) {
        return TranslateKey("MsgVersionsListeRefusee");
    }
    if (record.DeleteVersions == TFinding::fdNo) {
        return TranslateKey("MsgVersionsSuppressionRefusee");
    }
    return std::string();
}

} // namespace kestrow
