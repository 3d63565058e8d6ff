/*
 * Runs an S3 multipart upload: creating it gives an upload id, parts are sent from ranges of an
 * open file descriptor, and completion sends the part ETags. Parts can also be listed and the
 * upload aborted. Each request goes through PerformS3, which may try again. A TPrepareAttempt
 * callback either counts the attempts, so that creation and completion can tell when an earlier
 * answer was lost, or rewinds the part's body reader. On a retry, creation aborts any other
 * uploads of the same key. Completion accepts a 404 on a retry when a HEAD shows the finished
 * object with the expected size and ETag, which MultipartETag computes from the part digests.
 */
#include "storage/MultipartUpload.h"

#include "common/FileBytes.h"
#include "common/FileDigest.h"
#include "storage/BucketListing.h"
#include "storage/S3Errors.h"
#include "storage/S3Request.h"
#include "storage/S3Xml.h"
#include "storage/StorageClient.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace kestrow {

namespace {

// Sets the error text from the server's answer and returns false, so a caller can fail in one
// statement.
bool Fail(const TStorageConfig& config, const THttpRequest& http, const THttpResponse& response,
          std::string& errorText) {
    errorText = S3AnswerError(config, http, response);
    return false;
}

// Reads [offset, offset + size) of the file, in pieces, for a digest.
bool HashRegion(int fd, uint64_t offset, uint64_t size, std::string& sha256Hex) {
    TDigest digest(TDigestKind::dkSha256);
    std::vector<char> buffer(256 << 10);
    while (size > 0) {
        const ssize_t n = ReadAt(fd, buffer.data(), std::min<uint64_t>(size, buffer.size()), offset);
        if (n <= 0) {
            return false;
        }
        digest.Update(buffer.data(), static_cast<size_t>(n));
        offset += static_cast<uint64_t>(n);
        size -= static_cast<uint64_t>(n);
    }
    sha256Hex = digest.FinishHex();
    return true;
}

} // namespace

bool StorageCreateMultipartUpload(const TStorageConfig& config, const std::string& key, std::string& uploadId,
                                  std::string& errorText) {
    errorText.clear();
    TS3Call call;
    call.Method = "POST";
    call.Key = key;
    call.Query = {{"uploads", ""}};
    call.ExtraHeaders = {{"x-amz-acl", "private"}};
    THttpRequest http;
    int attempts = 0;
    // The callback records each attempt's number, so a value above 1 means PerformS3 sent the
    // request again.
    const TPrepareAttempt count = [&](int attempt, TS3Call&, THttpRequest&) { attempts = attempt; };
    THttpResponse response;
    if (!PerformS3(config, call, http, response, errorText, count)) {
        return false;
    }
    uploadId = XmlElementText(response.Body, "UploadId");
    if (response.Status != 200 || uploadId.empty()) {
        return Fail(config, http, response, errorText);
    }
    if (attempts > 1) {
        // An earlier attempt whose answer was lost may have started an upload
        // too; nobody would ever finish it. The key is this upload's alone.
        std::vector<TListedUpload> uploads;
        TUtcTime serverNow{};
        std::string ignored;
        // The key as prefix also lists longer keys, hence the exact Key test below. A failed
        // listing or abort is ignored, and creation still succeeds.
        if (StorageListMultipartUploads(config, key, uploads, serverNow, ignored)) {
            for (const TListedUpload& other : uploads) {
                if (other.Key == key && other.UploadId != uploadId) {
                    (void)StorageAbortMultipartUpload(config, key, other.UploadId, ignored);
                }
            }
        }
    }
    return true;
}

bool StorageUploadPart(const TStorageConfig& config, const std::string& key, const std::string& uploadId, int number,
                       int fd, uint64_t offset, uint64_t size, THttpObserver* observer, TUploadedPart& part,
                       std::string& errorText, bool payloadCheckedByReader, THttpSession* session,
                       bool* answeredFailure) {
    errorText.clear();
    if (answeredFailure) {
        *answeredFailure = false;
    }
    TS3Call call;
    call.Method = "PUT";
    call.Key = key;
    call.Query = {{"partNumber", std::to_string(number)}, {"uploadId", uploadId}};
    // The payload is left unsigned, except over plain HTTP where no reader check covers it. There
    // the region is read once more to put its SHA-256 in the signature.
    call.PayloadHash = "UNSIGNED-PAYLOAD";
    if (StorageUsesPlainHttp(config) && !payloadCheckedByReader && !HashRegion(fd, offset, size, call.PayloadHash)) {
        errorText = std::string("Cannot read the archive: ") + std::strerror(errno);
        return false;
    }
    THttpRequest http;
    http.Observer = observer;
    // The body's length is fixed before sending, and the reader must supply exactly that many
    // bytes.
    http.BodySize = static_cast<int64_t>(size);
    http.UploadBufferBytes = 256 << 10;
    http.Session = session;
    uint64_t sent = 0;
    int readError = 0;
    http.BodyReader = [&](char* buffer, size_t room) -> size_t {
        // Clamped to what remains of the region. For example, room 256 KiB, size 100 KiB and sent
        // 0 give 100 KiB.
        const size_t want = static_cast<size_t>(std::min<uint64_t>(room, size - sent));
        const ssize_t n = ReadAt(fd, buffer, want, offset + sent);
        // A read error keeps errno and ends the body. It is reported below as a failure to read
        // the archive rather than as a network error.
        if (n < 0) {
            readError = errno;
            return 0;
        }
        sent += static_cast<uint64_t>(n);
        return static_cast<size_t>(n);
    };
    // Every attempt starts the body again at `offset`, so a retried part sends the same bytes.
    const TPrepareAttempt rewind = [&](int, TS3Call&, THttpRequest&) { sent = 0; };
    THttpResponse response;
    const bool answered = PerformS3(config, call, http, response, errorText, rewind);
    // A read error is reported first, even when the server answered.
    if (readError != 0) {
        errorText = std::string("Cannot read the archive: ") + std::strerror(readError);
        return false;
    }
    if (!answered) {
        return false;
    }
    if (response.Status != 200 || response.Header("etag").empty()) {
        // Set only when the server answered with a failure. A transport failure leaves it false,
        // so a caller can tell the two cases apart.
        if (answeredFailure) {
            *answeredFailure = true;
        }
        return Fail(config, http, response, errorText);
    }
    part.Number = number;
    part.ETag = response.Header("etag");
    return true;
}

bool StorageCompleteMultipartUpload(const TStorageConfig& config, const std::string& key, const std::string& uploadId,
                                    const std::vector<TUploadedPart>& parts, const TExpectedObject& expected,
                                    std::string& errorText) {
    errorText.clear();
    // The parts appear in the order given, and S3 requires them in ascending number order. Each
    // ETag is XML-escaped, because ETags carry quotes.
    std::string body = "<CompleteMultipartUpload>";
    for (const TUploadedPart& part : parts) {
        body += "<Part><PartNumber>" + std::to_string(part.Number) + "</PartNumber><ETag>" + XmlEscaped(part.ETag) +
                "</ETag></Part>";
    }
    body += "</CompleteMultipartUpload>";
    TS3Call call;
    call.Method = "POST";
    call.Key = key;
    call.Query = {{"uploadId", uploadId}};
    // The body is known in full, so its SHA-256 is signed.
    call.PayloadHash = Sha256Hex(body);
    THttpRequest http;
    http.BodyText = body;
    int attempts = 0;
    const TPrepareAttempt count = [&](int attempt, TS3Call&, THttpRequest&) { attempts = attempt; };
    THttpResponse response;
    const bool answered = PerformS3(config, call, http, response, errorText, count);
    // S3 may answer 200 and still report a failure in the body.
    if (answered && response.Status == 200 && response.Body.find("<Error>") == std::string::npos) {
        return true;
    }
    // For example, parts whose MD5s are A and B give MD5(bytes of A, then bytes of B) followed by
    // "-2", which is compared with the HEAD's ETag.
    if (answered && response.Status == 404 && attempts > 1) {
        // Gone on a retry: an earlier attempt did complete it if the object
        // is there, whole: its size, and the ETag of these parts (or, on
        // servers that hash the whole object, its MD5).
        TObjectStamp object;
        std::string headError;
        std::vector<std::string> partMd5;
        for (const TUploadedPart& part : parts) {
            partMd5.push_back(UnquotedETag(part.ETag));
        }
        if (StorageHeadObject(config, key, object, headError) && object.Exists && object.Size == expected.Size &&
            (object.ETag == MultipartETag(partMd5) || object.ETag == expected.Md5Hex)) {
            return true;
        }
    }
    // When there was no answer, PerformS3's own error text stays.
    if (answered) {
        errorText = S3AnswerError(config, http, response);
    }
    return false;
}

bool StorageListParts(const TStorageConfig& config, const std::string& key, const std::string& uploadId,
                      std::vector<TListedPart>& parts, bool& gone, std::string& errorText) {
    parts.clear();
    // gone is set only for a 404 whose code is NoSuchUpload. Any other failure leaves it false.
    gone = false;
    errorText.clear();
    std::string marker;
    // An upload holds at most 10,000 parts, a thousand a page.
    for (int page = 0; page < 10; ++page) {
        TS3Call call;
        call.Method = "GET";
        call.Key = key;
        call.Query = {{"uploadId", uploadId}};
        if (!marker.empty()) {
            call.Query.emplace_back("part-number-marker", marker);
        }
        THttpRequest http;
        http.MaxResponseBytes = 4 << 20;
        THttpResponse response;
        if (!PerformS3(config, call, http, response, errorText)) {
            return false;
        }
        if (response.Status == 404 && XmlElementText(response.Body, "Code") == "NoSuchUpload") {
            gone = true;
            errorText = S3AnswerError(config, http, response);
            return false;
        }
        if (response.Status != 200) {
            return Fail(config, http, response, errorText);
        }
        for (const std::string& record : XmlElements(response.Body, "Part")) {
            TListedPart part;
            part.Number = std::atoi(XmlElementText(record, "PartNumber").c_str());
            part.ETag = XmlElementText(record, "ETag");
            part.Size = std::strtoull(XmlElementText(record, "Size").c_str(), nullptr, 10);
            // atoi gives 0 for a missing number, so such an entry is dropped, as is one without an
            // ETag.
            if (part.Number > 0 && !part.ETag.empty()) {
                parts.push_back(std::move(part));
            }
        }
        marker = XmlElementText(response.Body, "NextPartNumberMarker");
        if (XmlElementText(response.Body, "IsTruncated") != "true" || marker.empty()) {
            break;
        }
    }
    // The parts are sorted ascending by number, the order a completion body lists them in.
    std::sort(parts.begin(), parts.end(),
              [](const TListedPart& a, const TListedPart& b) { return a.Number < b.Number; });
    return true;
}

bool StorageAbortMultipartUpload(const TStorageConfig& config, const std::string& key, const std::string& uploadId,
                                 std::string& errorText) {
    errorText.clear();
    TS3Call call;
    call.Method = "DELETE";
    call.Key = key;
    call.Query = {{"uploadId", uploadId}};
    THttpRequest http;
    THttpResponse response;
    if (!PerformS3(config, call, http, response, errorText)) {
        return false;
    }
    // Gone already counts as dropped.
    if (response.Status != 204 && response.Status != 200 && response.Status != 404) {
        return Fail(config, http, response, errorText);
    }
    return true;
}

// Each pair of hex digits becomes one byte, and a lone trailing digit is skipped. The count after
// "-" is the number of strings given. For example, one part gives MD5 of its 16 bytes followed by
// "-1".
std::string MultipartETag(const std::vector<std::string>& partMd5Hex) {
    std::string binary;
    for (const std::string& hex : partMd5Hex) {
        for (size_t i = 0; i + 1 < hex.size(); i += 2) {
            binary += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
        }
    }
    return Md5Hex(binary) + "-" + std::to_string(partMd5Hex.size());
}

} // namespace kestrow
