/*
 * Lists the objects and the unfinished multipart uploads under a key prefix, page by page. Both
 * listings build a query on the bucket itself and send it through ListPage, which accepts only 200
 * answers and reads the server's Date. They then parse the XML records, dropping any whose key
 * lacks the prefix. Paging follows the server's markers until it reports the listing complete or
 * MaxPages is reached, and serverNow ends as the last page's clock.
 */
#include "storage/BucketListing.h"

#include "storage/S3Errors.h"
#include "storage/S3Request.h"
#include "storage/S3Xml.h"

#include <cstdlib>

namespace kestrow {

namespace {

// Pages beyond which a listing stops: a corner of the bucket holds a few
// objects, and a server that never ends a listing must not hold us.
constexpr int MaxPages = 100;

// A missing or unparsable time gives the default TUtcTime rather than failing the listing.
TUtcTime ListedTime(const std::string& text) {
    TUtcTime time{};
    return ParseIso8601Utc(text, time) ? time : TUtcTime{};
}

// One page of a listing: the body of a 200 answer, and the server's clock.
bool ListPage(const TStorageConfig& config, std::vector<std::pair<std::string, std::string>> query, std::string& body,
              TUtcTime& serverNow, std::string& errorText) {
    TS3Call call;
    call.Method = "GET";
    call.Query = std::move(query);
    THttpRequest http;
    // Listing pages may be large, so up to 16 MiB is accepted per page.
    http.MaxResponseBytes = 16 << 20;
    THttpResponse response;
    if (!PerformS3(config, call, http, response, errorText)) {
        return false;
    }
    if (response.Status != 200) {
        errorText = S3AnswerError(config, http, response);
        return false;
    }
    // Without a usable Date the local clock is used, so serverNow is always set when the page
    // succeeds.
    if (!ParseHttpDate(response.Header("date"), serverNow)) {
        serverNow = UtcNow();
    }
    body = std::move(response.Body);
    return true;
}

} // namespace

bool StorageListObjectsUnder(const TStorageConfig& config, const std::string& prefix,
                             std::vector<TListedObject>& objects, TUtcTime& serverNow, std::string& errorText) {
    // Both outputs are cleared first, so a failure on a later page leaves only the objects from
    // earlier pages.
    objects.clear();
    errorText.clear();
    std::string token;
    for (int page = 0; page < MaxPages; ++page) {
        // list-type=2 asks for the V2 listing, which is paged by continuation-token.
        std::vector<std::pair<std::string, std::string>> query = {{"list-type", "2"}, {"prefix", prefix}};
        if (!token.empty()) {
            query.emplace_back("continuation-token", token);
        }
        std::string body;
        if (!ListPage(config, std::move(query), body, serverNow, errorText)) {
            return false;
        }
        for (const std::string& record : XmlElements(body, "Contents")) {
            TListedObject object;
            object.Key = XmlElementText(record, "Key");
            // An unparsable Size reads as 0.
            object.Size = std::strtoull(XmlElementText(record, "Size").c_str(), nullptr, 10);
            object.ETag = UnquotedETag(XmlElementText(record, "ETag"));
            object.LastModified = ListedTime(XmlElementText(record, "LastModified"));
            // A server that ignored the prefix lists the rest of the bucket too.
            if (object.Key.rfind(prefix, 0) == 0) {
                objects.push_back(std::move(object));
            }
        }
        token = XmlElementText(body, "NextContinuationToken");
        // A truncated page with no token cannot be continued, so it ends the listing as if it were
        // complete.
        if (XmlElementText(body, "IsTruncated") != "true" || token.empty()) {
            return true;
        }
    }
    // After MaxPages pages the listing stops and returns true with whatever it has gathered.
    return true;
}

bool StorageListMultipartUploads(const TStorageConfig& config, const std::string& prefix,
                                 std::vector<TListedUpload>& uploads, TUtcTime& serverNow, std::string& errorText) {
    uploads.clear();
    errorText.clear();
    std::string keyMarker;
    std::string uploadIdMarker;
    for (int page = 0; page < MaxPages; ++page) {
        std::vector<std::pair<std::string, std::string>> query = {{"uploads", ""}, {"prefix", prefix}};
        if (!keyMarker.empty()) {
            query.emplace_back("key-marker", keyMarker);
            // The two markers are sent together: the upload-id marker resumes within the key that
            // the key marker names.
            query.emplace_back("upload-id-marker", uploadIdMarker);
        }
        std::string body;
        if (!ListPage(config, std::move(query), body, serverNow, errorText)) {
            return false;
        }
        for (const std::string& record : XmlElements(body, "Upload")) {
            TListedUpload upload;
            upload.Key = XmlElementText(record, "Key");
            upload.UploadId = XmlElementText(record, "UploadId");
            upload.Initiated = ListedTime(XmlElementText(record, "Initiated"));
            // Records with no UploadId are dropped as well as those outside the prefix.
            if (upload.Key.rfind(prefix, 0) == 0 && !upload.UploadId.empty()) {
                uploads.push_back(std::move(upload));
            }
        }
        keyMarker = XmlElementText(body, "NextKeyMarker");
        uploadIdMarker = XmlElementText(body, "NextUploadIdMarker");
        if (XmlElementText(body, "IsTruncated") != "true" || keyMarker.empty()) {
            return true;
        }
    }
    return true;
}

} // namespace kestrow
