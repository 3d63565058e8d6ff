#include "storage/StorageClient.h"

#include "common/FileBytes.h"
#include "common/FileDigest.h"
#include "common/JsonText.h"
#include "common/ScopeGuard.h"
#include "i18n/TextFormat.h"
#include "i18n/Translations.h"
#include "storage/S3Request.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace kestrow {

namespace {

// True when the answer carries the operation's success status; otherwise the
// error text names the status the server gave.
bool AnsweredWith(const THttpResponse& response, long expected, std::string& errorText) {
    if (response.Status == expected) {
        return true;
    }
    errorText = S3StatusError(response.Status, response.StatusText);
    return false;
}

// The user's words for a request that got no usable answer.
std::string TransportError(const THttpResponse& response, const TObjectRequest& request, const std::string& error) {
    if (response.TooLarge) {
        return FillText(TranslateKey("MsgObjetTropGrand"), {request.Key, FormatByteSize(request.MaxBytes)});
    }
    return error;
}

std::string SystemMessage(int code, const std::filesystem::path& path) {
    return std::string(std::strerror(code)) + ": " + path.string();
}

} // namespace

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
        errorText = S3StatusError(response.Status, response.StatusText);
        return false;
    }
    return true;
}

TTextReadOutcome StorageReadText(const TStorageConfig& config, const TObjectRequest& request, std::string& text,
                                 std::string& errorText) {
    text.clear();
    errorText.clear();
    TS3Call call;
    call.Method = "GET";
    call.Key = request.Key;
    THttpRequest http;
    http.MaxResponseBytes = request.MaxBytes;
    http.Observer = request.Observer;
    THttpResponse response;
    if (!PerformS3(config, call, http, response, errorText)) {
        errorText = TransportError(response, request, errorText);
        return TTextReadOutcome::trFailed;
    }
    if (response.Status == 404) {
        return TTextReadOutcome::trMissing;
    }
    if (!AnsweredWith(response, 200, errorText)) {
        return TTextReadOutcome::trFailed;
    }
    if (!IsValidUtf8(response.Body)) {
        errorText = "The object " + request.Key + " is not UTF-8 text";
        return TTextReadOutcome::trNotText;
    }
    text = std::move(response.Body);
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
    errorText.clear();
    if (config.S3Bucket.empty() || key.empty()) {
        errorText = S3StatusError(0, "");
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
    if (config.S3Bucket.empty() || request.Key.empty()) {
        errorText = S3StatusError(0, "");
        return false;
    }
    TS3Call call;
    call.Method = "PUT";
    call.Key = request.Key;
    call.ExtraHeaders = {{"x-amz-acl", "private"}};
    if (StorageUsesPlainHttp(config)) {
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
    TObjectRequest request;
    request.Key = key;
    request.LocalFile = localFile;
    return StorageGetFile(config, request, errorText);
}

bool StorageGetFile(const TStorageConfig& config, const TObjectRequest& request, std::string& errorText) {
    errorText.clear();
    const std::filesystem::path& localFile = request.LocalFile;
    const int fd = ::open(localFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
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
        call.Key = request.Key;
        THttpRequest http;
        http.MaxResponseBytes = request.MaxBytes;
        http.Observer = request.Observer;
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
        } else {
            errorText = TransportError(response, request, errorText);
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
