#include "storage/StorageClient.h"

#include "common/FileBytes.h"
#include "common/FileDigest.h"
#include "common/JsonText.h"
#include "common/ScopeGuard.h"
#include "i18n/TextFormat.h"
#include "i18n/Translations.h"
#include "storage/S3Errors.h"
#include "storage/S3Request.h"
#include "storage/S3Xml.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace kestrow {

namespace {

// True when the answer carries the operation's success status; otherwise the
// error text names the status the server gave, and what it means.
bool AnsweredWith(const TStorageConfig& config, const THttpRequest& http, const THttpResponse& response, long expected,
                  std::string& errorText) {
    if (response.Status == expected) {
        return true;
    }
    errorText = S3AnswerError(config, http, response);
    return false;
}

// The user's words for a request that got no usable answer (PerformS3 has
// put the transport's failure in words already).
std::string TransportError(const THttpResponse& response, const TObjectRequest& request, const std::string& error) {
    if (response.TooLarge) {
        return ObjectTooLargeText(request.Key, request.MaxBytes);
    }
    return error;
}

// What an answer about an object tells of it, and of the server's clock.
TObjectStamp StampOf(const THttpResponse& response) {
    TObjectStamp stamp;
    stamp.Exists = true;
    stamp.ETag = UnquotedETag(response.Header("etag"));
    TUtcTime modified{};
    if (ParseHttpDate(response.Header("last-modified"), modified)) {
        stamp.LastModified = modified;
    }
    if (!ParseHttpDate(response.Header("date"), stamp.ServerNow)) {
        stamp.ServerNow = UtcNow();
    }
    return stamp;
}

// Settings without a bucket, or a request without a key, send nothing.
bool MissingBucketOrKey(const TStorageConfig& config, const std::string& key, std::string& errorText) {
    if (config.S3Bucket.empty()) {
        errorText = S3NotConfiguredError();
        return true;
    }
    if (key.empty()) {
        errorText = S3StatusError(0, "");
        return true;
    }
    return false;
}

// What a get tells its request of the answer: the object's ETag, or that
// the object is not there.
void NoteAnswer(const TObjectRequest& request, const THttpResponse& response) {
    if (request.ETag && (response.Status == 200 || response.Status == 206)) {
        *request.ETag = UnquotedETag(response.Header("etag"));
    }
    if (request.Missing) {
        *request.Missing = response.Status == 404 && XmlElementText(response.Body, "Code") != "NoSuchBucket";
    }
}

std::string SystemMessage(int code, const std::filesystem::path& path) {
    return std::string(std::strerror(code)) + ": " + path.string();
}

} // namespace

std::string ObjectTooLargeText(const std::string& key, int64_t limit) {
    return FillText(TranslateKey("MsgObjetTropGrand"), {key, FormatByteSize(limit)});
}

bool StorageListObjects(const TStorageConfig& config, std::string& errorText) {
    errorText.clear();
    if (config.S3Bucket.empty()) {
        errorText = S3NotConfiguredError();
        return false;
    }
    const TAddressProbe probe = ProbeAddressing(config);
    errorText = probe.Found ? std::string() : probe.Error;
    return probe.Found;
}

TTextReadOutcome StorageReadText(const TStorageConfig& config, const TObjectRequest& request, std::string& text,
                                 std::string& errorText, std::string* etag) {
    text.clear();
    errorText.clear();
    TS3Call call;
    call.Method = "GET";
    call.Key = request.Key;
    if (!request.IfNoneMatch.empty()) {
        call.ExtraHeaders.push_back({"if-none-match", "\"" + request.IfNoneMatch + "\""});
    }
    THttpRequest http;
    http.MaxResponseBytes = request.MaxBytes;
    http.Observer = request.Observer;
    THttpResponse response;
    if (!PerformS3(config, call, http, response, errorText)) {
        errorText = TransportError(response, request, errorText);
        return TTextReadOutcome::trFailed;
    }
    if (response.Status == 304 && !request.IfNoneMatch.empty() && request.NotModified) {
        // Unchanged since the copy at hand: no body came, and none was needed.
        *request.NotModified = true;
        return TTextReadOutcome::trRead;
    }
    // A missing object, not a missing bucket: that one is a failure to say.
    const std::string code = S3ErrorCode(response);
    if (response.Status == 404 && (code.empty() || code == "NoSuchKey")) {
        return TTextReadOutcome::trMissing;
    }
    if (!AnsweredWith(config, http, response, 200, errorText)) {
        return TTextReadOutcome::trFailed;
    }
    if (!IsValidUtf8(response.Body)) {
        errorText = "The object " + request.Key + " is not UTF-8 text";
        return TTextReadOutcome::trNotText;
    }
    text = std::move(response.Body);
    if (etag) {
        *etag = UnquotedETag(response.Header("etag"));
    }
    if (request.Stamp) {
        *request.Stamp = StampOf(response);
        request.Stamp->Size = text.size();
    }
    return TTextReadOutcome::trRead;
}

TTextReadOutcome StorageReadText(const TStorageConfig& config, const std::string& key, std::string& text,
                                 std::string& errorText) {
    TObjectRequest request;
    request.Key = key;
    request.MaxBytes = MaxTextObjectBytes;
    return StorageReadText(config, request, text, errorText);
}

bool StorageGetText(const TStorageConfig& config, const std::string& key, std::string& text) {
    std::string ignored;
    return StorageReadText(config, key, text, ignored) == TTextReadOutcome::trRead;
}

bool StoragePutText(const TStorageConfig& config, const std::string& key, const std::string& text,
                    std::string& errorText) {
    TObjectRequest request;
    request.Key = key;
    return StoragePutText(config, request, text, errorText);
}

bool StoragePutText(const TStorageConfig& config, const TObjectRequest& request, const std::string& text,
                    std::string& errorText) {
    return StoragePutText(config, request, text, TPutCondition(), errorText) == TPutOutcome::puWritten;
}

TPutOutcome StoragePutText(const TStorageConfig& config, const std::string& key, const std::string& text,
                           const TPutCondition& condition, std::string& errorText) {
    TObjectRequest request;
    request.Key = key;
    return StoragePutText(config, request, text, condition, errorText);
}

TPutOutcome StoragePutText(const TStorageConfig& config, const TObjectRequest& request, const std::string& text,
                           const TPutCondition& condition, std::string& errorText) {
    errorText.clear();
    const std::string& key = request.Key;
    if (MissingBucketOrKey(config, key, errorText)) {
        return TPutOutcome::puFailed;
    }
    TS3Call call;
    call.Method = "PUT";
    call.Key = key;
    call.StillWanted = request.StillWanted;
    call.PayloadHash = Sha256Hex(text);
    call.ExtraHeaders = {{"x-amz-acl", "private"}};
    if (condition.IfAbsent) {
        call.ExtraHeaders.emplace_back("if-none-match", "*");
    }
    if (!condition.IfMatch.empty()) {
        call.ExtraHeaders.emplace_back("if-match", "\"" + condition.IfMatch + "\"");
    }
    THttpRequest http;
    http.BodyText = text;
    http.Observer = request.Observer;
    THttpResponse response;
    if (!PerformS3(config, call, http, response, errorText)) {
        return TPutOutcome::puFailed;
    }
    if (response.Status == 412 && (condition.IfAbsent || !condition.IfMatch.empty())) {
        return TPutOutcome::puRefused;
    }
    return AnsweredWith(config, http, response, 200, errorText) ? TPutOutcome::puWritten : TPutOutcome::puFailed;
}

bool StoragePutFile(const TStorageConfig& config, const std::string& key, const std::filesystem::path& localFile,
                    std::string& errorText) {
    TObjectRequest request;
    request.Key = key;
    request.LocalFile = localFile;
    return StoragePutFile(config, request, errorText);
}

bool StoragePutFile(const TStorageConfig& config, const TObjectRequest& request, std::string& errorText) {
    errorText.clear();
    const std::filesystem::path& localFile = request.LocalFile;
    const int fd = ::open(localFile.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        errorText = SystemMessage(errno, localFile);
        return false;
    }
    TScopeGuard closeFile([fd] { ::close(fd); });
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        errorText = SystemMessage(S_ISDIR(st.st_mode) ? EISDIR : errno, localFile);
        return false;
    }
    if (MissingBucketOrKey(config, request.Key, errorText)) {
        return false;
    }
    TS3Call call;
    call.Method = "PUT";
    call.Key = request.Key;
    call.ExtraHeaders = {{"x-amz-acl", "private"}};
    for (const auto& [name, value] : request.Metadata) {
        // A value that could end the header or start another is not sent.
        if (!std::all_of(value.begin(), value.end(), [](char c) { return c >= ' ' && c <= '~'; })) {
            errorText = "Metadata " + name + " is not plain text";
            return false;
        }
        call.ExtraHeaders.emplace_back("x-amz-meta-" + name, value);
    }
    if (StorageUsesPlainHttp(config) && !request.PayloadCheckedByReader) {
        // Without TLS the signature must cover the body itself.
        call.PayloadHash = request.PayloadSha256;
        if (call.PayloadHash.empty() && !DigestFile(localFile, nullptr, &call.PayloadHash, errorText)) {
            return false;
        }
    } else {
        call.PayloadHash = "UNSIGNED-PAYLOAD";
    }
    THttpRequest http;
    http.Observer = request.Observer;
    http.BodySize = static_cast<int64_t>(st.st_size);
    int readError = 0;
    http.BodyReader = [fd, &readError](char* buffer, size_t size) -> size_t {
        for (;;) {
            ssize_t n = ::read(fd, buffer, size);
            if (n >= 0) {
                return static_cast<size_t>(n);
            }
            if (errno != EINTR) {
                readError = errno;
                return 0;
            }
        }
    };
    THttpResponse response;
    const TPrepareAttempt rewind = [fd](int attempt, TS3Call&, THttpRequest&) {
        if (attempt > 1) {
            ::lseek(fd, 0, SEEK_SET);
        }
    };
    const bool answered = PerformS3(config, call, http, response, errorText, rewind);
    if (readError != 0) {
        errorText = SystemMessage(readError, localFile);
        return false;
    }
    if (!answered) {
        return false;
    }
    return AnsweredWith(config, http, response, 200, errorText);
}

bool StorageGetFile(const TStorageConfig& config, const std::string& key, const std::filesystem::path& localFile,
                    std::string& errorText) {
    TObjectRequest request;
    request.Key = key;
    request.LocalFile = localFile;
    return StorageGetFile(config, request, errorText);
}

bool StorageGetFile(const TStorageConfig& config, const TObjectRequest& request, std::string& errorText) {
    errorText.clear();
    const std::filesystem::path& localFile = request.LocalFile;
    const int fd =
        ::open(localFile.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (request.Resume ? 0 : O_TRUNC), 0600);
    if (fd < 0) {
        errorText = SystemMessage(errno, localFile);
        return false;
    }
    bool ok = false;
    bool keepPartial = false;
    {
        TScopeGuard closeFile([fd] { ::close(fd); });
        int writeError = 0;
        bool tooLarge = false;
        bool firstByte = true;
        int64_t have = 0;
        bool restart = false;
        TS3Call call;
        call.Method = "GET";
        call.Key = request.Key;
        THttpRequest http;
        http.MaxResponseBytes = request.MaxBytes;
        http.Observer = request.Observer;
        THttpResponse response;
        // Each attempt asks for what is missing; a server that answers with
        // the whole object instead starts the file again.
        const TPrepareAttempt prepare = [&](int, TS3Call& attempt, THttpRequest&) {
            firstByte = true;
            if (restart) {
                restart = false;
                (void)::ftruncate(fd, 0);
            }
            have = ::lseek(fd, 0, SEEK_END);
            if (have > 0) {
                attempt.UnsignedHeaders.emplace_back("range", "bytes=" + std::to_string(have) + "-");
            }
        };
        http.BodyWriter = [&](const char* data, size_t size) {
            if (firstByte) {
                firstByte = false;
                // A range other than the one asked for would put bytes in the wrong place.
                if (response.Status == 206 &&
                    response.Header("content-range").rfind("bytes " + std::to_string(have) + "-", 0) != 0) {
                    restart = true;
                    return false;
                }
                if (response.Status == 200 && have > 0) {
                    (void)::ftruncate(fd, 0);
                    ::lseek(fd, 0, SEEK_SET);
                    have = 0;
                }
                if (request.Observer) {
                    request.Observer->OnBodyOffset(have);
                }
            }
            if (request.MaxBytes >= 0 && have + static_cast<int64_t>(size) > request.MaxBytes) {
                tooLarge = true;
                return false;
            }
            writeError = WriteAllBytes(fd, data, size);
            have += static_cast<int64_t>(size);
            return writeError == 0;
        };
        bool answered = PerformS3(config, call, http, response, errorText, prepare);
        if (answered && response.Status == 416 && have > 0) {
            // The kept part no longer fits the object: fetch it whole.
            restart = true;
            answered = PerformS3(config, call, http, response, errorText, prepare);
        }
        NoteAnswer(request, response);
        if (answered) {
            ok = (response.Status == 200 || response.Status == 206) && !tooLarge;
            if (!ok) {
                errorText = S3AnswerError(config, http, response);
            }
        } else if (writeError != 0) {
            errorText = SystemMessage(writeError, localFile);
        } else {
            response.TooLarge = response.TooLarge || tooLarge;
            errorText = TransportError(response, request, errorText);
            keepPartial = request.Resume && response.Transient && !response.TooLarge;
        }
        if (answered && !ok && IsRetryableStatus(response.Status)) {
            keepPartial = request.Resume;
        }
    }
    if (!ok && !keepPartial) {
        // The one error that leaves the client: the file cannot be removed.
        std::error_code ec;
        std::filesystem::remove(localFile, ec);
        if (ec) {
            throw std::filesystem::filesystem_error("Cannot delete the incomplete download", localFile, ec);
        }
    }
    return ok;
}

bool StorageGetBytes(const TStorageConfig& config, const TObjectRequest& request, uint64_t count, int64_t offset,
                     std::string& bytes, uint64_t& firstByte, uint64_t& objectSize, bool& whole,
                     std::string& errorText) {
    errorText.clear();
    bytes.clear();
    firstByte = 0;
    objectSize = 0;
    whole = false;
    TS3Call call;
    call.Method = "GET";
    call.Key = request.Key;
    std::string asked = "bytes=-" + std::to_string(count);
    if (offset >= 0) {
        asked = "bytes=" + std::to_string(offset) + "-" +
                (count > 0 ? std::to_string(static_cast<uint64_t>(offset) + count - 1) : std::string());
    }
    call.UnsignedHeaders = {{"range", asked}};
    THttpRequest http;
    http.Observer = request.Observer;
    http.MaxResponseBytes = request.MaxBytes;
    THttpResponse response;
    const bool answered = PerformS3(config, call, http, response, errorText);
    NoteAnswer(request, response);
    if (!answered) {
        // A server without ranges sends the whole object, which the limit cuts short.
        whole = response.TooLarge && response.Status == 200;
        errorText = TransportError(response, request, errorText);
        return false;
    }
    if (response.Status == 200) {
        whole = true;
        objectSize = response.Body.size();
        bytes = std::move(response.Body);
        return true;
    }
    if (response.Status != 206) {
        errorText = S3AnswerError(config, http, response);
        return false;
    }
    // "bytes <first>-<last>/<size>"
    const std::string range = response.Header("content-range");
    unsigned long long from = 0;
    unsigned long long last = 0;
    unsigned long long size = 0;
    if (std::sscanf(range.c_str(), "bytes %llu-%llu/%llu", &from, &last, &size) != 3 || last < from || last >= size ||
        response.Body.size() != last - from + 1) {
        errorText = "The answer's range is not understood: " + range;
        return false;
    }
    firstByte = from;
    objectSize = size;
    bytes = std::move(response.Body);
    return true;
}

bool StorageDeleteObject(const TStorageConfig& config, const std::string& key, std::string& errorText) {
    errorText.clear();
    TS3Call call;
    call.Method = "DELETE";
    call.Key = key;
    THttpRequest http;
    THttpResponse response;
    if (!PerformS3(config, call, http, response, errorText)) {
        return false;
    }
    return AnsweredWith(config, http, response, 204, errorText);
}

TDeleteOutcome StorageDeleteObject(const TStorageConfig& config, const TDeleteRequest& request,
                                   std::string& errorText) {
    errorText.clear();
    bool unwanted = false;
    TS3Call call;
    call.Method = "DELETE";
    call.Key = request.Key;
    if (!request.IfMatch.empty()) {
        call.ExtraHeaders = {{"if-match", "\"" + request.IfMatch + "\""}};
    }
    if (request.StillWanted) {
        call.StillWanted = [&] {
            unwanted = !request.StillWanted();
            return !unwanted;
        };
    }
    THttpRequest http;
    http.Observer = request.Observer;
    THttpResponse response;
    if (!PerformS3(config, call, http, response, errorText)) {
        return unwanted ? TDeleteOutcome::dlKept : TDeleteOutcome::dlFailed;
    }
    // A bucket that is not there is a failure, not an object deleted.
    if (response.Status == 404 && XmlElementText(response.Body, "Code") == "NoSuchBucket") {
        errorText = S3AnswerError(config, http, response);
        return TDeleteOutcome::dlFailed;
    }
    switch (response.Status) {
    case 204:
    case 200:
    case 404:
        return TDeleteOutcome::dlDeleted;
    case 412:
        return TDeleteOutcome::dlKept;
    default:
        errorText = S3AnswerError(config, http, response);
        return TDeleteOutcome::dlFailed;
    }
}

bool StorageHeadObject(const TStorageConfig& config, const std::string& key, TObjectStamp& stamp,
                       std::string& errorText) {
    errorText.clear();
    stamp = TObjectStamp();
    TS3Call call;
    call.Method = "HEAD";
    call.Key = key;
    THttpRequest http;
    THttpResponse response;
    if (!PerformS3(config, call, http, response, errorText)) {
        return false;
    }
    if (response.Status == 404) {
        stamp.ServerNow = StampOf(response).ServerNow;
        return true;
    }
    if (!AnsweredWith(config, http, response, 200, errorText)) {
        return false;
    }
    stamp = StampOf(response);
    stamp.Size = std::strtoull(response.Header("content-length").c_str(), nullptr, 10);
    for (const auto& [name, value] : response.Headers) {
        if (name.rfind("x-amz-meta-", 0) == 0) {
            stamp.Metadata[name.substr(11)] = value;
        }
    }
    return true;
}

} // namespace kestrow
