#include "storage/StorageClient.h"

#include "common/FileBytes.h"
#include "common/FileDigest.h"
#include "common/HttpTransport.h"
#include "common/JsonText.h"
#include "common/ScopeGuard.h"
#include "storage/AwsSigV4.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace kestrow {

namespace {

const char* const kEmptyPayloadHash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

struct TEndpoint {
    std::string Scheme; // "https" unless the endpoint was typed with http://
    std::string Host;   // bucket, dot, endpoint host (and port)
};

TEndpoint EndpointOf(const TStorageConfig& config) {
    TEndpoint e;
    e.Scheme = "https";
    std::string host = config.S3Endpoint;
    auto startsWithNoCase = [&](const char* prefix) {
        const size_t n = std::strlen(prefix);
        return host.size() >= n && strncasecmp(host.c_str(), prefix, n) == 0;
    };
    if (startsWithNoCase("http://")) {
        e.Scheme = "http";
        host.erase(0, 7);
    } else if (startsWithNoCase("https://")) {
        host.erase(0, 8);
    }
    while (!host.empty() && host.back() == '/') {
        host.pop_back();
    }
    e.Host = config.S3Bucket + "." + host;
    return e;
}

std::string StatusError(long status, const std::string& text) {
    return "HTTP " + std::to_string(status) + ": " + text;
}

// True when the answer carries the operation's success status; otherwise the
// error text names the status the server gave.
bool AnsweredWith(const THttpResponse& response, long expected, std::string& errorText) {
    if (response.Status == expected) {
        return true;
    }
    errorText = StatusError(response.Status, response.StatusText);
    return false;
}

// One signed request to the bucket. `key` empty means the bucket itself.
struct TS3Call {
    std::string Method;
    std::string Key;
    std::vector<std::pair<std::string, std::string>> Query;
    std::vector<std::pair<std::string, std::string>> ExtraHeaders;
    std::string PayloadHash = kEmptyPayloadHash;
};

bool PerformS3(const TStorageConfig& config, const TS3Call& call, THttpRequest& http, THttpResponse& response,
               std::string& error) {
    const TEndpoint endpoint = EndpointOf(config);
    const std::string path = "/" + PercentEncode(call.Key, true);

    TSigV4Request toSign;
    toSign.Method = call.Method;
    toSign.CanonicalUri = path;
    toSign.Query = call.Query;
    toSign.PayloadHash = call.PayloadHash;
    // The signature must carry the same instant as the x-amz-date header.
    const TUtcTime signedAt = std::chrono::floor<std::chrono::seconds>(UtcNow());
    const std::string amzDate = AmzDate(signedAt);
    toSign.Headers = {{"host", endpoint.Host}, {"x-amz-content-sha256", call.PayloadHash}, {"x-amz-date", amzDate}};
    for (const auto& header : call.ExtraHeaders) {
        toSign.Headers.push_back(header);
    }
    TSigV4Credentials credentials;
    credentials.AccessKey = config.S3AccessKey;
    credentials.SecretKey = config.S3SecretKey;
    credentials.Region = SigningRegionForHost(endpoint.Host);
    const TSigV4Signature signature = SignV4(toSign, credentials, signedAt);

    http.Method = call.Method;
    http.Url = endpoint.Scheme + "://" + endpoint.Host + path;
    const std::string query = CanonicalQuery(call.Query);
    if (!query.empty()) {
        http.Url += "?" + query;
    }
    http.Headers.clear();
    for (const auto& [name, value] : toSign.Headers) {
        if (name != "host") {
            http.Headers.push_back(name + ": " + value);
        }
    }
    http.Headers.push_back("Authorization: " + signature.Authorization);
    return HttpPerform(http, response, error);
}

std::string SystemMessage(int code, const std::filesystem::path& path) {
    return std::string(std::strerror(code)) + ": " + path.string();
}

} // namespace

bool StorageUsesPlainHttp(const TStorageConfig& config) {
    return EndpointOf(config).Scheme == "http";
}

bool StorageListObjects(const TStorageConfig& config, std::string& errorText) {
    errorText.clear();
    TS3Call call;
    call.Method = "GET";
    call.Query = {{"max-keys", "1"}};
    THttpRequest http;
    THttpResponse response;
    if (!PerformS3(config, call, http, response, errorText)) {
        return false;
    }
    if (response.Status < 200 || response.Status > 299) {
        errorText = StatusError(response.Status, response.StatusText);
        return false;
    }
    return true;
}

TTextReadOutcome StorageReadText(const TStorageConfig& config, const std::string& key, std::string& text,
                                 std::string& errorText) {
    text.clear();
    errorText.clear();
    TS3Call call;
    call.Method = "GET";
    call.Key = key;
    THttpRequest http;
    THttpResponse response;
    if (!PerformS3(config, call, http, response, errorText)) {
        return TTextReadOutcome::trFailed;
    }
    if (response.Status == 404) {
        return TTextReadOutcome::trMissing;
    }
    if (!AnsweredWith(response, 200, errorText)) {
        return TTextReadOutcome::trFailed;
    }
    if (!IsValidUtf8(response.Body)) {
        errorText = "The object " + key + " is not UTF-8 text";
        return TTextReadOutcome::trNotText;
    }
    text = std::move(response.Body);
    return TTextReadOutcome::trRead;
}

bool StorageGetText(const TStorageConfig& config, const std::string& key, std::string& text) {
    std::string ignored;
    return StorageReadText(config, key, text, ignored) == TTextReadOutcome::trRead;
}

bool StoragePutText(const TStorageConfig& config, const std::string& key, const std::string& text,
                    std::string& errorText) {
    errorText.clear();
    if (config.S3Bucket.empty() || key.empty()) {
        errorText = StatusError(0, "");
        return false;
    }
    TS3Call call;
    call.Method = "PUT";
    call.Key = key;
    call.PayloadHash = Sha256Hex(text);
    call.ExtraHeaders = {{"x-amz-acl", "private"}};
    THttpRequest http;
    http.BodyText = text;
    THttpResponse response;
    if (!PerformS3(config, call, http, response, errorText)) {
        return false;
    }
    return AnsweredWith(response, 200, errorText);
}

bool StoragePutFile(const TStorageConfig& config, const std::string& key, const std::filesystem::path& localFile,
                    std::string& errorText, const std::string& payloadSha256Hex) {
    errorText.clear();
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
    if (config.S3Bucket.empty() || key.empty()) {
        errorText = StatusError(0, "");
        return false;
    }
    TS3Call call;
    call.Method = "PUT";
    call.Key = key;
    call.ExtraHeaders = {{"x-amz-acl", "private"}};
    if (StorageUsesPlainHttp(config)) {
        // Without TLS the signature must cover the body itself.
        call.PayloadHash = payloadSha256Hex;
        if (call.PayloadHash.empty() && !DigestFile(localFile, nullptr, &call.PayloadHash, errorText)) {
            return false;
        }
    } else {
        call.PayloadHash = "UNSIGNED-PAYLOAD";
    }
    THttpRequest http;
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
    const bool answered = PerformS3(config, call, http, response, errorText);
    if (readError != 0) {
        errorText = SystemMessage(readError, localFile);
        return false;
    }
    if (!answered) {
        return false;
    }
    return AnsweredWith(response, 200, errorText);
}

bool StorageGetFile(const TStorageConfig& config, const std::string& key, const std::filesystem::path& localFile,
                    std::string& errorText) {
    errorText.clear();
    const int fd = ::open(localFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        errorText = SystemMessage(errno, localFile);
        return false;
    }
    bool ok = false;
    int writeError = 0;
    {
        TScopeGuard closeFile([fd] { ::close(fd); });
        TS3Call call;
        call.Method = "GET";
        call.Key = key;
        THttpRequest http;
        THttpResponse response;
        // An error answer's body lands in the file too; the file goes then.
        http.BodyWriter = [&](const char* data, size_t size) {
            writeError = WriteAllBytes(fd, data, size);
            return writeError == 0;
        };
        if (PerformS3(config, call, http, response, errorText)) {
            ok = AnsweredWith(response, 200, errorText);
        } else if (writeError != 0) {
            errorText = SystemMessage(writeError, localFile);
        }
    }
    if (!ok) {
        // The one error that leaves the client: the file cannot be removed.
        std::error_code ec;
        std::filesystem::remove(localFile, ec);
        if (ec) {
            throw std::filesystem::filesystem_error("Cannot delete the incomplete download", localFile, ec);
        }
    }
    return ok;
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
    return AnsweredWith(response, 204, errorText);
}

} // namespace kestrow
