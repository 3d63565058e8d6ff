#include "common/UrlDownload.h"

#include "common/FileBytes.h"
#include "common/Guid.h"
#include "common/HttpTransport.h"
#include "common/ScopeGuard.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrow {

bool FetchUrlToFile(const std::string& AUrl, const std::filesystem::path& AFileName,
                    const TDownloadSettings& settings) {
    // The body lands under a fresh name beside the target and replaces it
    // only once complete: a failed download leaves a file that was already
    // there (a setup kept in Downloads, say) as it was.
    const std::filesystem::path partial =
        AFileName.parent_path() / ("." + AFileName.filename().string() + "." + NewGuidText() + ".part");
    const int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        return false;
    }
    TTempFileGuard removePartial(partial);
    bool writeFailed = false;
    int64_t received = 0;
    THttpRequest request;
    request.Url = AUrl;
    request.HttpsOnly = true;
    request.FollowRedirects = true;
    request.CaFile = settings.CaFile;
    request.TotalTimeoutMs = settings.TotalTimeoutMs;
    request.BodyWriter = [&](const char* data, size_t size) {
        // Past the limit the transfer stops at once, before the excess is written.
        received += static_cast<int64_t>(size);
        if (settings.MaxBytes > 0 && received > settings.MaxBytes) {
            writeFailed = true;
            return false;
        }
        writeFailed = WriteAllBytes(fd, data, size) != 0;
        return !writeFailed;
    };
    THttpResponse response;
    std::string error;
    const bool answered = HttpPerform(request, response, error);
    const bool closed = ::close(fd) == 0;
    if (!answered || !closed || writeFailed || response.Status < 200 || response.Status > 299) {
        return false;
    }
    std::error_code ec;
    std::filesystem::rename(partial, AFileName, ec);
    return !ec;
}

bool DownloadUrlToFile(const std::string& AUrl, const std::filesystem::path& AFileName,
                       const TDownloadSettings& settings) {
    std::error_code removeError;
    std::filesystem::remove(AFileName, removeError);
    if (!removeError && FetchUrlToFile(AUrl, AFileName, settings) && LocalFileSize(AFileName) > 0) {
        return true;
    }
    std::error_code ignored;
    std::filesystem::remove(AFileName, ignored);
    return false;
}

int64_t LocalFileSize(const std::filesystem::path& AFileName) {
    struct stat st {};
    if (::stat(AFileName.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) {
        return -1;
    }
    return static_cast<int64_t>(st.st_size);
}

} // namespace kestrow
